// One clip: its vertical player, what the highlight service said about it, and the trim editor.
// Cards are updated in place on every poll so a playing video is never interrupted, except to
// load a fresh render once a re-render has finished.

import { ApiError, api, clipPosterUrl, clipVideoUrl, isClipBusy, type CaptionWord, type ClipRead } from "../api";
import { h, setText } from "../dom";
import { CLIP_STATUS_TEXT, formatLength, formatTimestamp, statusTone } from "../format";
import { lineText, lineToWords, wordsToLines, type CaptionLine } from "../captionLines";
import { createTrimStrip } from "./trimStrip";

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
  const strip = createTrimStrip((which, v) => {
    v = clamp(v);
    if (which === "start") start = Math.min(v, Number.isFinite(end) ? end - 0.1 : v);
    else end = Math.max(v, Number.isFinite(start) ? start + 0.1 : v);
    start = Math.round(start * 100) / 100;
    end = Math.round(end * 100) / 100;
    dirty = true;
    showTrim();
  });
  form.prepend(strip.el);
  const trim = h("details", { class: "trim" }, h("summary", null, "Trim clip"), form);
  trim.addEventListener("toggle", () => {
    if (trim.open) void strip.load(clip.job_id, clip.start_time, clip.end_time, ctx.sourceDuration()).then(() => strip.show(start, end));
  });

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
    if (titleInput.value.trim() === "") {
      setText(titleMessage, "Give the clip a title.");
      return;
    }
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
  // The words as lines of text with their times. Typing edits, deletes, merges (remove a space),
  // splits (add one) or adds words; a click on a word plays the clip from it, and so does Enter.
  let lines: CaptionLine[] = [];
  let lineInputs: HTMLInputElement[] = [];
  const wordList = h("div", { class: "caption-lines", "data-testid": "word-list" });
  const wordsMessage = h("p", { class: "edit-message", "aria-live": "polite" });
  const wordsSave = h("button", { type: "submit", class: "button primary small" }, "Save captions");
  const wordsHelp = h(
    "p",
    { class: "muted caption-help" },
    "Edit the words as text: delete a word, join two by removing the space, split one by adding a space, or type new ones. Click a word, or press Enter on it, to play from there.",
  );
  const wordsForm = h("form", { class: "words-form", novalidate: true }, wordsHelp, wordList, h("div", { class: "trim-actions" }, wordsSave), wordsMessage);

  /** Plays the clip from a moment of the source video. */
  function playFrom(sourceTime: number): void {
    if (!video.isConnected) return;
    video.currentTime = Math.max(0, sourceTime - clip.start_time);
    void video.play().catch(() => undefined);
  }

  /** The word of line `n` under the caret, by the line's current text. */
  function wordAtCaret(n: number): CaptionWord | null {
    const input = lineInputs[n];
    const caret = input.selectionStart ?? 0;
    const index = input.value.slice(0, caret).split(/\s+/).filter(Boolean).length - (/\S$/.test(input.value.slice(0, caret)) ? 1 : 0);
    const words = lineToWords(lines[n], input.value);
    return words[Math.max(0, Math.min(words.length - 1, index))] ?? null;
  }

  function showLines(): void {
    lineInputs = [];
    wordList.replaceChildren(
      ...lines.map((line, n) => {
        const first = line.words[0];
        const input = h("input", {
          type: "text",
          class: "caption-line-text",
          value: lineText(line),
          spellcheck: true,
          "aria-label": `Caption line ${n + 1}, from ${formatTimestamp(first.start - clip.start_time)}`,
          "data-testid": "caption-line",
        });
        lineInputs.push(input);
        input.addEventListener("click", () => {
          const w = wordAtCaret(n);
          if (w) playFrom(w.start);
        });
        input.addEventListener("keydown", (e) => {
          if (e.key === "Enter" && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            const w = wordAtCaret(n);
            if (w) playFrom(w.start);
          } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            const to = lineInputs[n + (e.key === "ArrowDown" ? 1 : -1)];
            if (to) {
              e.preventDefault();
              to.focus();
            }
          }
        });
        const time = h(
          "button",
          {
            type: "button",
            class: "caption-line-time",
            title: "Play from this line",
            "aria-label": `Play from ${formatTimestamp(first.start - clip.start_time)}`,
            onclick: () => playFrom(first.start),
          },
          formatTimestamp(first.start - clip.start_time),
        );
        return h("div", { class: "caption-line" }, time, input);
      }),
    );
  }

  function editedWords(): CaptionWord[] {
    return lines.flatMap((line, n) => lineToWords(line, lineInputs[n]?.value ?? lineText(line)));
  }

  wordsForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    const edited = editedWords();
    const before = lines.flatMap((l) => l.words);
    if (JSON.stringify(edited) === JSON.stringify(before)) {
      setText(wordsMessage, "Nothing has changed.");
      return;
    }
    wordsSave.disabled = true;
    try {
      const saved = await api.putWords(clip.id, edited);
      lines = wordsToLines(saved.words);
      showLines();
      awaitingRender = true;
      setText(wordsMessage, "Saved. The clip is being rendered again with the new captions.");
      ctx.onTrimmed(clip);
    } catch (err) {
      setText(wordsMessage, `Not saved: ${err instanceof ApiError ? err.message : String(err)}`);
    } finally {
      wordsSave.disabled = false;
    }
  });
  // Ctrl+Enter saves from any line.
  wordsForm.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      wordsForm.requestSubmit();
    }
  });
  const wordsEdit = h("details", { class: "trim words-edit" }, h("summary", null, "Edit captions"), wordsForm);
  wordsEdit.addEventListener("toggle", async () => {
    // The player stays in view beside (or, on a phone, above) the lines being edited.
    el.classList.toggle("editing-words", wordsEdit.open);
    if (!wordsEdit.open) return;
    setText(wordsMessage, "Loading…");
    try {
      lines = wordsToLines((await api.getWords(clip.id)).words);
      showLines();
      setText(wordsMessage, lines.length ? "" : "No words are spoken in this clip.");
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
    strip.show(start, end);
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
    // A clip waiting for (or failed in) a new render keeps its previous file: still worth
    // playing and downloading, also after a reload.
    const hasRender = loadedVersion !== null || next.output_path !== null;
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
    download.hidden = !hasRender;
    setText(download, completed || !hasRender ? "Download" : "Download previous cut");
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
