// One clip: its vertical player, what the highlight service said about it, and its editors
// (title, caption words, trim; in clip/). Cards are updated in place on every poll so a playing
// video is never interrupted, except to load a fresh render once a re-render has finished.

import { clipDownloadUrl, clipPosterUrl, clipVideoUrl, isClipBusy, type ClipRead } from "../api";
import { h, setText } from "../dom";
import { CLIP_STATUS_TEXT, formatLength, formatTimestamp, statusTone } from "../format";
import { createCaptionEditor } from "./clip/captionEditor";
import { createClipPlayer } from "./clip/player";
import { createTitleEditor } from "./clip/titleEditor";
import { createTrimEditor } from "./clip/trimEditor";

export interface ClipCard {
  el: HTMLElement;
  update(clip: ClipRead): void;
  clip(): ClipRead;
}

export interface ClipCardContext {
  /** Stamped on first loads of this page's videos, so a page visit never shows a stale render. */
  pageVersion: number;
  /** The source video's length, to keep nudges inside it; null while unknown. */
  sourceDuration(): number | null;
  /** Called after a trim was accepted, so the page polls until the new render is done. */
  onTrimmed(clip: ClipRead): void;
  /** Called when a change of this card was stored (title, words, times). */
  onEdited(): void;
}

export function createClipCard(initial: ClipRead, ctx: ClipCardContext): ClipCard {
  let clip = initial;
  /** Set while a change sent from this card is being rendered, to say when it is ready. */
  let awaitingRender = false;
  const current = () => clip;
  const player = createClipPlayer();
  const details = clipDetails();
  const titleEdit = createTitleEditor(current, (saved) => {
    ctx.onEdited();
    update(saved);
  });
  const wordsEdit = createCaptionEditor({
    clip: current,
    player,
    onSaved: () => {
      awaitingRender = true;
      ctx.onEdited();
      ctx.onTrimmed(clip);
    },
    // The player stays in view beside (or, on a phone, above) the lines being edited.
    onToggle: (open) => el.classList.toggle("editing-words", open),
  });
  const trim = createTrimEditor({
    clip: current,
    player,
    sourceDuration: () => ctx.sourceDuration(),
    onSaved: (updated) => {
      awaitingRender = true;
      ctx.onEdited();
      update(updated);
      ctx.onTrimmed(updated);
    },
  });
  const el = h(
    "article",
    { class: "clip-card", "data-clip-id": clip.id },
    player.el,
    h("div", { class: "clip-body" }, ...details.top, titleEdit, wordsEdit.el, trim.el, h("div", { class: "clip-actions" }, details.download)),
  );
  const renders = renderVersions(ctx.pageVersion, player.video, details.download);

  function update(next: ClipRead): void {
    clip = next;
    const hasRender = renders.follow(next);
    player.show(next.status, hasRender);
    if (awaitingRender && !isClipBusy(next)) {
      awaitingRender = false;
      trim.renderEnded(next.status);
      wordsEdit.renderEnded(next.status);
    }
    details.show(next, hasRender);
    el.dataset.status = next.status;
    trim.sync(next);
  }

  update(initial);
  return { el, update, clip: current };
}

/**
 * Which render the player and the download point at. A new file is loaded when a render
 * finished since the last look, or the times moved; a clip waiting for (or failed in) a new
 * render keeps its previous file: still worth playing and downloading, also after a reload.
 */
function renderVersions(pageVersion: number, video: HTMLVideoElement, download: HTMLAnchorElement) {
  let loadedVersion: string | null = null;
  let renders = 0;
  let lastStatus: ClipRead["status"] | null = null;
  let lastRange = "";
  const load = (clip: ClipRead, rangeKey: string) => {
    loadedVersion = `${pageVersion}-${renders}`;
    const url = clipVideoUrl(clip.id, loadedVersion);
    video.poster = clipPosterUrl(clip.id, loadedVersion);
    video.src = url;
    download.href = clipDownloadUrl(clip.id);
    lastRange = rangeKey;
  };
  return {
    /** Loads a new render when there is one; whether the clip has a file to show. */
    follow(clip: ClipRead): boolean {
      const rangeKey = `${clip.start_time}/${clip.end_time}`;
      if (clip.status === "completed" && (loadedVersion === null || (lastStatus !== null && lastStatus !== "completed") || rangeKey !== lastRange)) {
        if (loadedVersion !== null) renders++;
        load(clip, rangeKey);
      }
      const hasRender = loadedVersion !== null || clip.output_path !== null;
      if (loadedVersion === null && hasRender) load(clip, rangeKey);
      lastStatus = clip.status;
      return hasRender;
    },
  };
}

/** What the highlight service said about a clip, its times and status, and its download. */
function clipDetails() {
  const title = h("h3", { class: "clip-title" });
  const badge = h("span", { class: "badge" });
  const score = h("span", { class: "score", title: "Virality score from the highlight service", "data-testid": "clip-score" });
  const reason = h("p", { class: "clip-reason" });
  const range = h("span", { class: "clip-range" });
  const length = h("span", { class: "clip-length", "data-testid": "clip-length" });
  const transcript = h("blockquote", { class: "clip-transcript" });
  const notice = h("p", { class: "clip-notice", role: "status", hidden: true });
  // The server names the file (Content-Disposition), by the same rule as in the clips' zip.
  const download = h("a", { class: "button small", hidden: true, download: true }, "Download");
  const top = [
    h("div", { class: "clip-head" }, title, h("div", { class: "clip-tags" }, badge, score)),
    h("p", { class: "clip-times" }, range, h("span", { "aria-hidden": "true" }, " · "), length),
    reason,
    transcript,
    notice,
  ];
  function show(clip: ClipRead, hasRender: boolean): void {
    setText(title, clip.title || "Untitled clip");
    setText(badge, CLIP_STATUS_TEXT[clip.status] ?? clip.status);
    badge.dataset.tone = statusTone(clip.status);
    setText(score, `${clip.virality_score} / 100`);
    setText(range, `${formatTimestamp(clip.start_time)} – ${formatTimestamp(clip.end_time)}`);
    setText(length, formatLength(clip.end_time - clip.start_time));
    setText(reason, clip.reason);
    reason.hidden = !clip.reason;
    setText(transcript, clip.transcript_text);
    transcript.hidden = !clip.transcript_text;
    const failedWithOld = clip.status === "failed" && hasRender;
    notice.hidden = !failedWithOld;
    setText(notice, failedWithOld ? "The last render failed; this is the previous one." : "");
    download.hidden = !hasRender;
    setText(download, clip.status === "completed" || !hasRender ? "Download" : "Download previous cut");
  }
  return { top, download, show };
}
