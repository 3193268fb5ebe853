// The source around a clip as a strip of sound levels, at least 30 s either side of it, with the
// clip's start and end as handles to drag (or move with the arrow keys), so a clip can grow past
// its current ends as easily as it shrinks.

import { API_BASE } from "../api";
import { h, setText } from "../dom";
import { formatTimestamp } from "../format";

const AROUND = 30;
const SVG = "http://www.w3.org/2000/svg";

export interface TrimStrip {
  el: HTMLElement;
  /** Fetches the levels for the window around [start, end] of a source `duration` long. */
  load(jobId: string, start: number, end: number, duration: number | null): Promise<void>;
  show(start: number, end: number): void;
}

export function createTrimStrip(onMove: (which: "start" | "end", seconds: number) => void): TrimStrip {
  const bars = document.createElementNS(SVG, "svg");
  bars.setAttribute("class", "strip-levels");
  bars.setAttribute("preserveAspectRatio", "none");
  bars.setAttribute("aria-hidden", "true");
  const selection = h("div", { class: "strip-selection" });
  const handle = (which: "start" | "end") =>
    h("div", {
      class: `strip-handle strip-handle-${which}`,
      role: "slider",
      tabindex: 0,
      "aria-label": which === "start" ? "Clip start" : "Clip end",
      "data-testid": `strip-${which}`,
    });
  const startHandle = handle("start");
  const endHandle = handle("end");
  const track = h("div", { class: "strip-track", "data-testid": "trim-strip" }, bars, selection, startHandle, endHandle);
  const from = h("span", { class: "muted" });
  const to = h("span", { class: "muted" });
  const state = h("span", { class: "muted strip-state", "aria-live": "polite" });
  const el = h("div", { class: "trim-strip", hidden: true }, track, h("div", { class: "strip-scale" }, from, state, to));

  let w0 = 0;
  let w1 = 1;
  let shown = { start: 0, end: 0 };
  const pos = (t: number) => ((t - w0) / (w1 - w0)) * 100;
  const timeAt = (clientX: number) => {
    const box = track.getBoundingClientRect();
    const f = Math.max(0, Math.min(1, (clientX - box.left) / box.width));
    return Math.round((w0 + f * (w1 - w0)) * 10) / 10;
  };

  for (const [which, handleEl] of [["start", startHandle], ["end", endHandle]] as const)
    dragAndKeys(handleEl, (clientX) => onMove(which, timeAt(clientX)), (delta) => {
      const now = which === "start" ? shown.start : shown.end;
      onMove(which, Math.round((now + delta) * 10) / 10);
    });

  return {
    el,
    async load(jobId, start, end, duration) {
      w0 = Math.max(0, start - AROUND);
      w1 = duration !== null ? Math.min(duration, end + AROUND) : end + AROUND;
      if (w1 <= w0) w1 = w0 + 1;
      setText(from, formatTimestamp(w0));
      setText(to, formatTimestamp(w1));
      for (const h of [startHandle, endHandle]) {
        h.setAttribute("aria-valuemin", String(w0));
        h.setAttribute("aria-valuemax", String(w1));
      }
      el.hidden = false;
      setText(state, "Loading the sound…");
      try {
        const r = await fetch(`${API_BASE}/api/jobs/${encodeURIComponent(jobId)}/levels?start=${w0}&end=${w1}`, { cache: "no-store" });
        if (!r.ok) throw new Error(String(r.status));
        const data = (await r.json()) as { start: number; step: number; levels: number[] };
        drawLevels(bars, data.levels);
        setText(state, "Drag the handles to move the start and end");
      } catch {
        setText(state, "The sound levels could not be loaded; the handles still work.");
      }
    },
    show(start, end) {
      shown = { start, end };
      const a = Math.max(0, Math.min(100, pos(start)));
      const b = Math.max(0, Math.min(100, pos(end)));
      selection.style.left = `${a}%`;
      selection.style.width = `${Math.max(0, b - a)}%`;
      startHandle.style.left = `${a}%`;
      endHandle.style.left = `${b}%`;
      startHandle.setAttribute("aria-valuenow", String(start));
      startHandle.setAttribute("aria-valuetext", formatTimestamp(start));
      endHandle.setAttribute("aria-valuenow", String(end));
      endHandle.setAttribute("aria-valuetext", formatTimestamp(end));
    },
  };
}

/** A handle follows the pointer while dragged; the arrow keys move it by 0.1 s, or 1 s with Shift. */
function dragAndKeys(el: HTMLElement, dragTo: (clientX: number) => void, step: (seconds: number) => void): void {
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    el.focus();
    const move = (m: PointerEvent) => dragTo(m.clientX);
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  });
  el.addEventListener("keydown", (e) => {
    const delta = e.key === "ArrowLeft" ? -1 : e.key === "ArrowRight" ? 1 : 0;
    if (!delta) return;
    e.preventDefault();
    step(delta * (e.shiftKey ? 1 : 0.1));
  });
}

/** One bar per level (0..1), centred on the strip's middle line. */
function drawLevels(bars: SVGSVGElement, levels: number[]): void {
  bars.replaceChildren();
  bars.setAttribute("viewBox", `0 0 ${Math.max(1, levels.length)} 100`);
  levels.forEach((level, i) => {
    const bar = document.createElementNS(SVG, "rect");
    const hgt = Math.max(2, level * 100);
    bar.setAttribute("x", String(i));
    bar.setAttribute("y", String((100 - hgt) / 2));
    bar.setAttribute("width", "0.8");
    bar.setAttribute("height", String(hgt));
    bars.appendChild(bar);
  });
}
