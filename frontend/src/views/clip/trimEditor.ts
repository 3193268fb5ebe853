// The trim editor of a clip card: start and end as numbers, nudges, "set here" from the player
// and the sound strip, all editing one pair of times until the user sends them.

import { api, errorText, type ClipRead } from "../../api";
import { h, setText } from "../../dom";
import { formatLength } from "../../format";
import { createTrimStrip } from "../trimStrip";
import type { ClipPlayer } from "./player";
import { clampToSource, timeField } from "./timeField";

export interface TrimEditor {
  el: HTMLDetailsElement;
  /** Takes the clip's times, unless the user changed them and has not sent them, and shows them. */
  sync(clip: ClipRead): void;
  /** Says how the render of the last change ended. */
  renderEnded(status: ClipRead["status"]): void;
}

export interface TrimContext {
  clip(): ClipRead;
  player: ClipPlayer;
  /** The source video's length; null while unknown. */
  sourceDuration(): number | null;
  /** Called with the clip once the server accepted new times. */
  onSaved(clip: ClipRead): void;
}

type Tone = "" | "error" | "ok";
const round2 = (v: number) => Math.round(v * 100) / 100;

export function createTrimEditor(ctx: TrimContext): TrimEditor {
  let start = ctx.clip().start_time;
  let end = ctx.clip().end_time;
  let dirty = false;
  const clamp = (v: number) => clampToSource(v, ctx.sourceDuration());
  const edit = (which: "start" | "end", v: number) => {
    if (which === "start") start = v;
    else end = v;
    dirty = true;
    showTrim();
  };

  const field = (label: string, key: "start" | "end") =>
    timeField({ label, key, clipId: ctx.clip().id, value: () => (key === "start" ? start : end), limit: () => ctx.sourceDuration(), onChange: (v) => edit(key, v) });
  const startField = field("Start", "start");
  const endField = field("End", "end");
  const strip = createTrimStrip((which, v) => {
    v = clamp(v);
    if (which === "start") start = Math.min(v, Number.isFinite(end) ? end - 0.1 : v);
    else end = Math.max(v, Number.isFinite(start) ? start + 0.1 : v);
    start = round2(start);
    end = round2(end);
    dirty = true;
    showTrim();
  });
  // The player shows the clip, so its position counts from the clip's start.
  const fromPlayer = (key: "start" | "end") => {
    const video = ctx.player.video;
    if (!video.isConnected || !Number.isFinite(video.currentTime)) return;
    edit(key, clamp(round2(ctx.clip().start_time + video.currentTime)));
  };
  const parts = trimForm(startField.el, endField.el, fromPlayer, () => {
    dirty = false;
    start = ctx.clip().start_time;
    end = ctx.clip().end_time;
    setTrimMessage("", "");
    showTrim();
  });
  const { form, say: setTrimMessage } = parts;
  form.prepend(strip.el);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void sendTimes(ctx.clip().id, start, end, parts, (updated) => {
      dirty = false;
      ctx.onSaved(updated);
    });
  });
  const el = h("details", { class: "trim" }, h("summary", null, "Trim clip"), form);
  el.addEventListener("toggle", () => {
    const clip = ctx.clip();
    if (el.open) void strip.load(clip.job_id, clip.start_time, clip.end_time, ctx.sourceDuration()).then(() => strip.show(start, end));
  });

  function showTrim(): void {
    startField.show(start);
    endField.show(end);
    strip.show(start, end);
    parts.showLength(end - start);
  }

  return {
    el,
    sync(clip) {
      if (!dirty) {
        start = clip.start_time;
        end = clip.end_time;
      }
      showTrim();
    },
    renderEnded(status) {
      if (status === "completed") setTrimMessage("The new cut is ready.", "ok");
      else setTrimMessage("The new cut could not be rendered.", "error");
    },
  };
}

async function sendTimes(clipId: string, start: number, end: number, ui: TrimForm, saved: (clip: ClipRead) => void): Promise<void> {
  if (!Number.isFinite(start) || !Number.isFinite(end)) {
    ui.say("Enter the start and end in seconds, for example 12.5.", "error");
    return;
  }
  ui.submit.disabled = true;
  ui.say("Saving…", "");
  try {
    const updated = await api.trimClip(clipId, start, end);
    ui.say("Saved. The clip is being rendered again with the new times.", "ok");
    saved(updated);
  } catch (err) {
    ui.say(`Not saved: ${errorText(err)}`, "error");
  } finally {
    ui.submit.disabled = false;
  }
}

type TrimForm = ReturnType<typeof trimForm>;

/** The form around the two time fields: length, "set here" buttons, message, reset and send. */
function trimForm(startEl: HTMLElement, endEl: HTMLElement, fromPlayer: (key: "start" | "end") => void, reset: () => void) {
  const trimLength = h("output", { class: "trim-length", "data-testid": "trim-length" });
  const trimMessage = h("p", { class: "trim-message", "aria-live": "polite" });
  const submit = h("button", { type: "submit", class: "button primary" }, "Re-render clip");
  const setHere = (key: "start" | "end") =>
    h(
      "button",
      { type: "button", class: "button ghost small", "data-testid": `set-${key}-here`, onclick: () => fromPlayer(key) },
      key === "start" ? "Set start here" : "Set end here",
    );
  const form = h(
    "form",
    { class: "trim-form", novalidate: true },
    startEl,
    endEl,
    h("div", { class: "trim-summary" }, h("span", { class: "muted" }, "New length"), trimLength),
    h("div", { class: "trim-from-player" }, setHere("start"), setHere("end")),
    trimMessage,
    h("div", { class: "trim-actions" }, h("button", { type: "button", class: "button ghost", onclick: reset }, "Reset"), submit),
  );
  return {
    form,
    submit,
    showLength(len: number) {
      if (!Number.isFinite(len)) {
        setText(trimLength, "–");
        trimLength.dataset.invalid = "true";
      } else {
        setText(trimLength, formatLength(len));
        trimLength.dataset.invalid = len > 0 ? "false" : "true";
      }
    },
    say(text: string, tone: Tone) {
      setText(trimMessage, text);
      trimMessage.dataset.tone = tone;
      trimMessage.setAttribute("role", tone === "error" ? "alert" : "status");
    },
  };
}
