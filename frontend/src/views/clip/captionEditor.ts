// The caption words editor of a clip card: the words as lines of text with their times. Typing
// edits, deletes, merges (remove a space), splits (add one) or adds words; a click on a word
// plays the clip from it, and so does Enter.

import { api, errorText, type CaptionWord, type ClipRead } from "../../api";
import { h, setText } from "../../dom";
import { formatTimestamp } from "../../format";
import { lineText, lineToWords, wordsToLines, type CaptionLine } from "../../captionLines";
import type { ClipPlayer } from "./player";

export interface CaptionEditor {
  el: HTMLDetailsElement;
  /** Says how the render of the saved words ended. */
  renderEnded(status: ClipRead["status"]): void;
}

export interface CaptionContext {
  clip(): ClipRead;
  player: ClipPlayer;
  /** Called once the server accepted new words. */
  onSaved(): void;
  onToggle(open: boolean): void;
}

export function createCaptionEditor(ctx: CaptionContext): CaptionEditor {
  let lines: CaptionLine[] = [];
  let lineInputs: HTMLInputElement[] = [];
  const wordList = h("div", { class: "caption-lines", "data-testid": "word-list" });
  const message = h("p", { class: "edit-message", "aria-live": "polite" });
  const save = h("button", { type: "submit", class: "button primary small" }, "Save captions");
  const help = h(
    "p",
    { class: "muted caption-help" },
    "Edit the words as text: delete a word, join two by removing the space, split one by adding a space, or type new ones. Click a word, or press Enter on it, to play from there.",
  );
  const form = h("form", { class: "words-form", novalidate: true }, help, wordList, h("div", { class: "trim-actions" }, save), message);
  const playFrom = (sourceTime: number) => ctx.player.playFrom(sourceTime, ctx.clip().start_time);

  function showLines(): void {
    lineInputs = [];
    const play = (w: CaptionWord | null) => {
      if (w) playFrom(w.start);
    };
    wordList.replaceChildren(...lines.map((line, n) => lineRow(line, n, ctx.clip().start_time, lineInputs, play)));
  }

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const edited = lines.flatMap((line, n) => lineToWords(line, lineInputs[n]?.value ?? lineText(line)));
    const before = lines.flatMap((l) => l.words);
    if (JSON.stringify(edited) === JSON.stringify(before)) {
      setText(message, "Nothing has changed.");
      return;
    }
    save.disabled = true;
    try {
      const saved = await api.putWords(ctx.clip().id, edited);
      lines = wordsToLines(saved.words);
      showLines();
      setText(message, "Saved. The clip is being rendered again with the new captions.");
      ctx.onSaved();
    } catch (err) {
      setText(message, `Not saved: ${errorText(err)}`);
    } finally {
      save.disabled = false;
    }
  });
  // Ctrl+Enter saves from any line.
  form.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  const el = h("details", { class: "trim words-edit" }, h("summary", null, "Edit captions"), form);
  el.addEventListener("toggle", async () => {
    ctx.onToggle(el.open);
    if (!el.open) return;
    setText(message, "Loading…");
    try {
      lines = wordsToLines((await api.getWords(ctx.clip().id)).words);
      showLines();
      setText(message, lines.length ? "" : "No words are spoken in this clip.");
    } catch (err) {
      setText(message, `Cannot load the captions: ${errorText(err)}`);
    }
  });

  return {
    el,
    renderEnded(status) {
      if (message.textContent?.startsWith("Saved")) setText(message, status === "completed" ? "The new captions are in." : "");
    },
  };
}

/** The word of a line under the caret, by the line's current text. */
function wordAtCaret(line: CaptionLine, input: HTMLInputElement): CaptionWord | null {
  const caret = input.selectionStart ?? 0;
  const index = input.value.slice(0, caret).split(/\s+/).filter(Boolean).length - (/\S$/.test(input.value.slice(0, caret)) ? 1 : 0);
  const words = lineToWords(line, input.value);
  return words[Math.max(0, Math.min(words.length - 1, index))] ?? null;
}

/** Line `n`: its time (a button that plays from it) and its text; `inputs` collects the fields. */
function lineRow(line: CaptionLine, n: number, clipStart: number, inputs: HTMLInputElement[], play: (w: CaptionWord | null) => void): HTMLElement {
  const first = line.words[0];
  const at = formatTimestamp(first.start - clipStart);
  const input = h("input", {
    type: "text",
    class: "caption-line-text",
    value: lineText(line),
    spellcheck: true,
    "aria-label": `Caption line ${n + 1}, from ${at}`,
    "data-testid": "caption-line",
  });
  inputs.push(input);
  input.addEventListener("click", () => play(wordAtCaret(line, input)));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      play(wordAtCaret(line, input));
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const to = inputs[n + (e.key === "ArrowDown" ? 1 : -1)];
      if (to) {
        e.preventDefault();
        to.focus();
      }
    }
  });
  const time = h(
    "button",
    { type: "button", class: "caption-line-time", title: "Play from this line", "aria-label": `Play from ${at}`, onclick: () => play(first) },
    at,
  );
  return h("div", { class: "caption-line" }, time, input);
}
