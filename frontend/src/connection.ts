// Whether the back end answers, shown as one banner for the whole page.

import { h } from "./dom";

type Listener = () => void;

class Connection {
  /** Set once the user shut the back end down: nothing polls after that. */
  stopped = false;
  private lost = false;
  private readonly listeners = new Set<Listener>();
  readonly banner = h(
    "div",
    { class: "banner", role: "status", hidden: true },
    "Can’t reach Tarnwick. Retrying…",
  );

  reachable(): void {
    if (!this.lost) return;
    this.lost = false;
    this.banner.hidden = true;
  }

  unreachable(): void {
    if (this.lost || this.stopped) return;
    this.lost = true;
    this.banner.hidden = false;
  }

  /** Marks the back end as shut down on purpose and tells the page. */
  stop(): void {
    this.stopped = true;
    this.banner.hidden = true;
    for (const l of this.listeners) l();
  }

  onStop(listener: Listener): void {
    this.listeners.add(listener);
  }
}

export const connection = new Connection();
