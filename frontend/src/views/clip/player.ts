// A clip's vertical player: the video once a render exists, a placeholder before, and an overlay
// over the previous cut while a new one is made.

import type { ClipRead } from "../../api";
import { h, setText } from "../../dom";
import { CLIP_STATUS_TEXT } from "../../format";

export interface ClipPlayer {
  el: HTMLElement;
  video: HTMLVideoElement;
  /** Shows the state of the clip's render; `hasRender` when a file (current or previous) exists. */
  show(status: ClipRead["status"], hasRender: boolean): void;
  /** Plays from a moment of the source video, `clipStart` being where the clip begins in it. */
  playFrom(sourceTime: number, clipStart: number): void;
}

export function createClipPlayer(): ClipPlayer {
  const video = h("video", {
    class: "clip-video",
    controls: true,
    playsinline: true,
    preload: "metadata",
    "data-testid": "clip-video",
  });
  const overlayText = h("span");
  const overlay = h("div", { class: "player-overlay", hidden: true }, h("span", { class: "spinner", "aria-hidden": "true" }), overlayText);
  const placeholderText = h("span");
  const placeholderSpinner = h("span", { class: "spinner", "aria-hidden": "true" });
  const placeholder = h("div", { class: "player-placeholder" }, placeholderSpinner, placeholderText);
  const el = h("div", { class: "player" }, placeholder, overlay);

  function show(status: ClipRead["status"], hasRender: boolean): void {
    if (hasRender) {
      if (!video.isConnected) el.prepend(video);
      placeholder.hidden = true;
    } else {
      video.remove();
      placeholder.hidden = false;
    }
    const busy = status === "pending" || status === "rendering";
    if (hasRender && busy) {
      if (!video.paused) video.pause();
      setText(overlayText, status === "rendering" ? "Rendering the new cut…" : "Waiting to render the new cut…");
      overlay.hidden = false;
    } else {
      overlay.hidden = true;
    }
    placeholderSpinner.hidden = !busy;
    setText(placeholderText, status === "failed" ? "This clip could not be rendered. Trim it to try again." : busy ? `${CLIP_STATUS_TEXT[status]}…` : "");
    el.dataset.status = status;
  }

  function playFrom(sourceTime: number, clipStart: number): void {
    if (!video.isConnected) return;
    video.currentTime = Math.max(0, sourceTime - clipStart);
    void video.play().catch(() => undefined);
  }

  return { el, video, show, playFrom };
}
