// One clip: its vertical player, what the highlight service said about it, and the trim editor.
// Cards are updated in place on every poll so a playing video is never interrupted, except to
// load a fresh render once a re-render has finished.

import { ApiError, api, clipPosterUrl, clipVideoUrl, isClipBusy, type CaptionWord, type ClipRead } from "../api";
import { h, setText } from "../dom";
import { CLIP_STATUS_TEXT, formatLength, formatTimestamp, statusTone } from "../format";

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
}

const NUDGES = [-1, -0.1, 0.1, 1];

export function createClipCard(initial: ClipRead, ctx: ClipCardContext): ClipCard {
  let clip = initial;

  // --- player ---------------------------------------------------------------------------------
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
  const player = h("div", { class: "player" }, placeholder, overlay);

  let loadedVersion: string | null = null;
  let renders = 0;
  let lastStatus: ClipRead["status"] | null = null;
  let lastRange = "";

  // --- details ----------------------------------------------------------------------------------
  const title = h("h3", { class: "clip-title" });
  const badge = h("span", { class: "badge" });
  const score = h("span", { class: "score", title: "Virality score from the highlight service", "data-testid": "clip-score" });
  const reason = h("p", { class: "clip-reason" });
  const range = h("span", { class: "clip-range" });
  const length = h("span", { class: "clip-length", "data-testid": "clip-length" });
  const transcript = h("blockquote", { class: "clip-transcript" });
  const notice = h("p", { class: "clip-notice", role: "status", hidden: true });
  const download = h("a", { class: "button small", hidden: true }, "Download");

  // --- trim editor ------------------------------------------------------------------------------
  let start = clip.start_time;
  let end = clip.end_time;
  let dirty = false;
  /** Set while a trim sent from this card is being rendered, to say when it is ready. */
  let awaitingRender = false;
  const startField = timeField("Start", "start", (v) => {
    start = v;
    dirty = true;
    showTrim();
  });
  const endField = timeField("End", "end", (v) => {
    end = v;
    dirty = true;
    showTrim();
  });
  const trimLength = h("output", { class: "trim-length", "data-testid": "trim-length" });
  const trimMessage = h("p", { class: "trim-message", "aria-live": "polite" });
  const submit = h("button", { type: "submit", class: "button primary" }, "Re-render clip");
  const reset = h(
    "button",
    {
      type: "button",
      class: "button ghost",
      onclick: () => {
        dirty = false;
        start = clip.start_time;
        end = clip.end_time;
        setTrimMessage("", "");
        showTrim();
      },
    },
    "Reset",
  );
  const form = h(
    "form",
    { class: "trim-form", novalidate: true },
    startField.el,
    endField.el,
    h("div", { class: "trim-summary" }, h("span", { class: "muted" }, "New length"), trimLength),
    trimMessage,
    h("div", { class: "trim-actions" }, reset, submit),
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void sendTrim();
  });
  // "Set start here" / "Set end here": the player shows the clip, so its position counts from
  // the clip's start.
  const fromPlayer = (key: "start" | "end") =>
    h(
      "button",
      {
        type: "button",
        class: "button ghost small",
        "data-testid": `set-${key}-here`,
        onclick: () => {
          if (!video.isConnected || !Number.isFinite(video.currentTime)) return;
          const v = clamp(Math.round((clip.start_time + video.currentTime) * 100) / 100);
          if (key === "start") start = v;
          else end = v;
          dirty = true;
          showTrim();
        },
      },
      key === "start" ? "Set start here" : "Set end here",
    );
  form.insertBefore(h("div", { class: "trim-from-player" }, fromPlayer("start"), fromPlayer("end")), trimMessage);
  const trim = h("details", { class: "trim" }, h("summary", null, "Trim clip"), form);

  // --- title editor -----------------------------------------------------------------------------
  const titleInput = h("input", { type: "text", maxlength: "200", class: "title-input", "data-testid": "title-input", "aria-label": "Title" });
  const titleMessage = h("p", { class: "edit-message", "aria-live": "polite" });
  const titleForm = h(
    "form",
    { class: "title-form", novalidate: true },
    titleInput,
    h("button", { type: "submit", class: "button primary small" }, "Save title"),
    titleMessage,
  );
  titleForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      update(await api.renameClip(clip.id, titleInput.value));
      setText(titleMessage, "Saved.");
      titleEdit.open = false;
    } catch (err) {
      setText(titleMessage, `Not saved: ${err instanceof ApiError ? err.message : String(err)}`);
    }
  });
  const titleEdit = h("details", { class: "trim" }, h("summary", null, "Edit title"), titleForm);
  titleEdit.addEventListener("toggle", () => {
    if (titleEdit.open) titleInput.value = clip.title;
  });

  // --- caption words editor ---------------------------------------------------------------------
  // Each word keeps its timing; only its text changes here.
  let words: CaptionWord[] = [];
  const wordList = h("div", { class: "word-list", "data-testid": "word-list" });
  const wordsMessage = h("p", { class: "edit-message", "aria-live": "polite" });
  const wordsSave = h("button", { type: "submit", class: "button primary small" }, "Save captions");
  const wordsForm = h("form", { class: "words-form", novalidate: true }, wordList, h("div", { class: "trim-actions" }, wordsSave), wordsMessage);
  wordsForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    const inputs = [...wordList.querySelectorAll("input")];
    const edited = words.map((w, i) => ({ ...w, text: inputs[i]?.value ?? w.text }));
    wordsSave.disabled = true;
    try {
      await api.putWords(clip.id, edited);
      words = edited;
      awaitingRender = true;
      setText(wordsMessage, "Saved. The clip is being rendered again with the new captions.");
      ctx.onTrimmed(clip);
    } catch (err) {
      setText(wordsMessage, `Not saved: ${err instanceof ApiError ? err.message : String(err)}`);
    } finally {
      wordsSave.disabled = false;
    }
  });
  const wordsEdit = h("details", { class: "trim" }, h("summary", null, "Edit captions"), wordsForm);
  wordsEdit.addEventListener("toggle", async () => {
    if (!wordsEdit.open) return;
    setText(wordsMessage, "Loading…");
    try {
      words = (await api.getWords(clip.id)).words;
      wordList.replaceChildren(
        ...words.map((w, i) =>
          h("input", {
            type: "text",
            class: "word-input",
            value: w.text.trim(),
            "aria-label": `Word ${i + 1} at ${formatTimestamp(w.start)}`,
            title: formatTimestamp(w.start),
            "data-testid": "caption-word",
          }),
        ),
      );
      setText(wordsMessage, words.length ? "" : "No words are spoken in this clip.");
    } catch (err) {
      setText(wordsMessage, `Cannot load the captions: ${err instanceof ApiError ? err.message : String(err)}`);
    }
  });

  const el = h(
    "article",
    { class: "clip-card", "data-clip-id": clip.id },
    player,
    h(
      "div",
      { class: "clip-body" },
      h("div", { class: "clip-head" }, title, h("div", { class: "clip-tags" }, badge, score)),
      h("p", { class: "clip-times" }, range, h("span", { "aria-hidden": "true" }, " · "), length),
      reason,
      transcript,
      notice,
      titleEdit,
      wordsEdit,
      trim,
      h("div", { class: "clip-actions" }, download),
    ),
  );

  function timeField(label: string, key: string, onChange: (v: number) => void) {
    const id = `${key}-${clip.id}`;
    const input = h("input", {
      id,
      type: "number",
      step: "0.1",
      min: "0",
      inputmode: "decimal",
      class: "time-input",
      "data-testid": `trim-${key}`,
    });
    const hint = h("span", { class: "time-hint muted", "aria-hidden": "true" });
    input.addEventListener("input", () => {
      const v = input.valueAsNumber;
      onChange(Number.isFinite(v) ? v : NaN);
    });
    // A typed time outside the video is pulled back in when the field is left.
    input.addEventListener("change", () => {
      const v = input.valueAsNumber;
      if (!Number.isFinite(v)) return;
      const clamped = clamp(v);
      if (clamped !== v) {
        input.value = String(clamped);
        onChange(clamped);
      }
    });
    const nudge = (delta: number) =>
      h(
        "button",
        {
          type: "button",
          class: "nudge",
          "aria-label": `${label} ${delta < 0 ? "earlier" : "later"} by ${Math.abs(delta)} second${Math.abs(delta) === 1 ? "" : "s"}`,
          "data-testid": `nudge-${key}-${delta}`,
          onclick: () => {
            const base = key === "start" ? start : end;
            if (!Number.isFinite(base)) return;
            const limit = ctx.sourceDuration();
            let v = Math.round((base + delta) * 100) / 100;
            v = Math.max(0, limit !== null ? Math.min(limit, v) : v);
            onChange(v);
          },
        },
        `${delta > 0 ? "+" : "−"}${Math.abs(delta)}`,
      );
    const el = h(
      "div",
      { class: "time-field" },
      h("div", { class: "time-label" }, h("label", { for: id }, label, h("span", { class: "muted unit" }, " (seconds)")), hint),
      h("div", { class: "time-row" }, nudge(NUDGES[0]), nudge(NUDGES[1]), input, nudge(NUDGES[2]), nudge(NUDGES[3])),
    );
    return {
      el,
      show(v: number) {
        setText(hint, Number.isFinite(v) ? formatTimestamp(v) : "");
        // Leave the field alone while the user is typing into it.
        if (document.activeElement === input && input.valueAsNumber === v) return;
        if (Number.isNaN(v) && document.activeElement === input) return;
        input.value = Number.isFinite(v) ? String(Math.round(v * 100) / 100) : "";
      },
    };
  }

  function clamp(v: number): number {
    const limit = ctx.sourceDuration();
    return Math.max(0, limit !== null ? Math.min(limit, v) : v);
  }

  function showTrim(): void {
    startField.show(start);
    endField.show(end);
    const len = end - start;
    if (!Number.isFinite(len)) {
      setText(trimLength, "–");
      trimLength.dataset.invalid = "true";
    } else {
      setText(trimLength, formatLength(len));
      trimLength.dataset.invalid = len > 0 ? "false" : "true";
    }
  }

  function setTrimMessage(text: string, tone: "" | "error" | "ok"): void {
    setText(trimMessage, text);
    trimMessage.dataset.tone = tone;
    trimMessage.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  async function sendTrim(): Promise<void> {
    if (!Number.isFinite(start) || !Number.isFinite(end)) {
      setTrimMessage("Enter the start and end in seconds, for example 12.5.", "error");
      return;
    }
    submit.disabled = true;
    setTrimMessage("Saving…", "");
    try {
      const updated = await api.trimClip(clip.id, start, end);
      dirty = false;
      awaitingRender = true;
      setTrimMessage("Saved. The clip is being rendered again with the new times.", "ok");
      update(updated);
      ctx.onTrimmed(updated);
    } catch (err) {
      setTrimMessage(`Not saved: ${err instanceof ApiError ? err.message : String(err)}`, "error");
    } finally {
      submit.disabled = false;
    }
  }

  // --- state ------------------------------------------------------------------------------------
  function showPlayer(status: ClipRead["status"], hasRender: boolean): void {
    if (hasRender) {
      if (!video.isConnected) player.prepend(video);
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
    player.dataset.status = status;
  }

  function update(next: ClipRead): void {
    clip = next;
    const rangeKey = `${next.start_time}/${next.end_time}`;
    const completed = next.status === "completed";
    // A new file is waiting when a render finished since we last looked, or the times moved.
    if (completed && (loadedVersion === null || (lastStatus !== null && lastStatus !== "completed") || rangeKey !== lastRange)) {
      if (loadedVersion !== null) renders++;
      loadedVersion = `${ctx.pageVersion}-${renders}`;
      const url = clipVideoUrl(next.id, loadedVersion);
      video.poster = clipPosterUrl(next.id, loadedVersion);
      video.src = url;
      download.href = url;
      lastRange = rangeKey;
    }
    // A failed re-render keeps the previous file: still worth playing.
    const hasRender = loadedVersion !== null || (next.status === "failed" && next.output_path !== null);
    if (loadedVersion === null && hasRender) {
      loadedVersion = `${ctx.pageVersion}-${renders}`;
      video.poster = clipPosterUrl(next.id, loadedVersion);
      video.src = clipVideoUrl(next.id, loadedVersion);
      download.href = video.src;
      lastRange = rangeKey;
    }
    lastStatus = next.status;
    showPlayer(next.status, hasRender);
    if (awaitingRender && !isClipBusy(next)) {
      awaitingRender = false;
      if (next.status === "completed") setTrimMessage("The new cut is ready.", "ok");
      else setTrimMessage("The new cut could not be rendered.", "error");
      if (wordsMessage.textContent?.startsWith("Saved")) setText(wordsMessage, next.status === "completed" ? "The new captions are in." : "");
    }

    setText(title, next.title || "Untitled clip");
    setText(badge, CLIP_STATUS_TEXT[next.status] ?? next.status);
    badge.dataset.tone = statusTone(next.status);
    setText(score, `${next.virality_score} / 100`);
    setText(range, `${formatTimestamp(next.start_time)} – ${formatTimestamp(next.end_time)}`);
    setText(length, formatLength(next.end_time - next.start_time));
    setText(reason, next.reason);
    reason.hidden = !next.reason;
    setText(transcript, next.transcript_text);
    transcript.hidden = !next.transcript_text;
    const failedWithOld = next.status === "failed" && hasRender;
    notice.hidden = !failedWithOld;
    setText(notice, failedWithOld ? "The last render failed; this is the previous one." : "");
    download.hidden = !hasRender || isClipBusy(next);
    download.setAttribute("download", `${(next.title || "clip").replace(/[\\/:*?"<>|]+/g, " ").trim() || "clip"}.mp4`);
    el.dataset.status = next.status;
    if (!dirty) {
      start = next.start_time;
      end = next.end_time;
    }
    showTrim();
  }

  update(initial);
  return { el, update, clip: () => clip };
}
