// Repeats a refresh while it says there is more to watch. Clients learn of progress only by
// asking again, so views poll; one request at a time, never overlapping.

import { ApiError } from "./api";
import { connection } from "./connection";

export class Poller {
  private timer: number | undefined;
  private running = false;
  private stopped = true;

  /** `refresh` resolves to true while polling should go on. */
  constructor(
    private readonly refresh: () => Promise<boolean>,
    private readonly intervalMs = 1000,
    private readonly retryMs = 3000,
  ) {}

  /** Refreshes now and keeps polling while needed; harmless when already polling. */
  start(): void {
    this.stopped = false;
    this.kick();
  }

  /** Refreshes at once (for example after the user changed something), then resumes. */
  kick(): void {
    if (this.stopped || connection.stopped) return;
    window.clearTimeout(this.timer);
    this.timer = undefined;
    if (this.running) {
      this.pendingKick = true;
      return;
    }
    void this.run();
  }

  stop(): void {
    this.stopped = true;
    window.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private pendingKick = false;

  private async run(): Promise<void> {
    this.running = true;
    let again = false;
    let delay = this.intervalMs;
    try {
      again = await this.refresh();
      connection.reachable();
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 0) throw err;
      // The back end went away (or is busy restarting): keep trying quietly.
      connection.unreachable();
      again = true;
      delay = this.retryMs;
    } finally {
      this.running = false;
    }
    if (this.stopped || connection.stopped) return;
    if (this.pendingKick) {
      this.pendingKick = false;
      void this.run();
    } else if (again) {
      this.timer = window.setTimeout(() => void this.run(), delay);
    }
  }
}
