// One end of a trim as a number of seconds, with buttons that nudge it earlier or later.

import { h, setText } from "../../dom";
import { formatTimestamp } from "../../format";

const NUDGES = [-1, -0.1, 0.1, 1];

/** A time pulled inside the source video: not before 0, not past `limit` when it is known. */
export function clampToSource(v: number, limit: number | null): number {
  return Math.max(0, limit !== null ? Math.min(limit, v) : v);
}

export interface TimeFieldOptions {
  label: string;
  key: "start" | "end";
  /** Makes the field's id unique on a page of several cards. */
  clipId: string;
  /** The time the nudges start from (NaN while the field holds no number). */
  value(): number;
  /** The source video's length; null while unknown. */
  limit(): number | null;
  onChange(v: number): void;
}

export interface TimeField {
  el: HTMLElement;
  show(v: number): void;
}

export function timeField(o: TimeFieldOptions): TimeField {
  const id = `${o.key}-${o.clipId}`;
  const input = h("input", {
    id,
    type: "number",
    step: "0.1",
    min: "0",
    inputmode: "decimal",
    class: "time-input",
    "data-testid": `trim-${o.key}`,
  });
  const hint = h("span", { class: "time-hint muted", "aria-hidden": "true" });
  input.addEventListener("input", () => {
    const v = input.valueAsNumber;
    o.onChange(Number.isFinite(v) ? v : NaN);
  });
  // A typed time outside the video is pulled back in when the field is left.
  input.addEventListener("change", () => {
    const v = input.valueAsNumber;
    if (!Number.isFinite(v)) return;
    const clamped = clampToSource(v, o.limit());
    if (clamped !== v) {
      input.value = String(clamped);
      o.onChange(clamped);
    }
  });
  const nudge = (delta: number) => nudgeButton(o, delta);
  const el = h(
    "div",
    { class: "time-field" },
    h("div", { class: "time-label" }, h("label", { for: id }, o.label, h("span", { class: "muted unit" }, " (seconds)")), hint),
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

function nudgeButton(o: TimeFieldOptions, delta: number): HTMLButtonElement {
  const step = Math.abs(delta);
  return h(
    "button",
    {
      type: "button",
      class: "nudge",
      "aria-label": `${o.label} ${delta < 0 ? "earlier" : "later"} by ${step} second${step === 1 ? "" : "s"}`,
      "data-testid": `nudge-${o.key}-${delta}`,
      onclick: () => {
        const base = o.value();
        if (!Number.isFinite(base)) return;
        o.onChange(clampToSource(Math.round((base + delta) * 100) / 100, o.limit()));
      },
    },
    `${delta > 0 ? "+" : "−"}${step}`,
  );
}
