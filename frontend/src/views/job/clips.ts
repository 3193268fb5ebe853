// A job's clips: their cards in the order the user picked, and the download of all of them.

import { clipsZipUrl, type JobWithClips } from "../../api";
import { h, setText } from "../../dom";
import { createClipCard, type ClipCard } from "../clipCard";
import type { JobPageContext } from "./context";

/** Remembered between visits: how the clips are ordered. */
const ORDER_KEY = "tarnwick.clipOrder";
type ClipOrder = "time" | "score";

function storedOrder(): ClipOrder {
  try {
    return localStorage.getItem(ORDER_KEY) === "score" ? "score" : "time";
  } catch {
    return "time";
  }
}

export function jobClips(ctx: JobPageContext): { el: HTMLElement; render(job: JobWithClips): void } {
  const count = h("span", { class: "count muted" });
  const orderSelect = orderChoice(() => arrangeCards());
  const downloadAll = h("a", { class: "button small", hidden: true, download: "clips.zip", "data-testid": "download-all", href: clipsZipUrl(ctx.jobId) }, "Download all");
  const downloadNote = h("p", { class: "muted download-note", "data-testid": "download-note", hidden: true });
  const empty = h("div", { class: "empty", hidden: true, "data-testid": "no-clips" });
  const grid = h("div", { class: "clip-grid" });
  const el = h(
    "section",
    { class: "clips-section", "aria-labelledby": "clips-heading", hidden: true },
    h(
      "div",
      { class: "section-head" },
      h("h2", { id: "clips-heading", class: "section-title" }, "Clips"),
      count,
      h("div", { class: "section-tools" }, orderSelect, downloadAll),
    ),
    downloadNote,
    empty,
    grid,
  );
  const cards = new Map<string, ClipCard>();
  const pageVersion = Date.now();

  /** Puts the cards in the chosen order, moving only those out of place. */
  function arrangeCards(): void {
    const list = [...cards.values()];
    if (orderSelect.value === "score") list.sort((a, b) => b.clip().virality_score - a.clip().virality_score);
    else list.sort((a, b) => a.clip().start_time - b.clip().start_time);
    list.forEach((card, i) => {
      if (grid.children[i] !== card.el) grid.insertBefore(card.el, grid.children[i] ?? null);
    });
  }

  function render(j: JobWithClips): void {
    const withFile = j.clips.filter((c) => c.output_path !== null);
    downloadAll.hidden = withFile.length === 0;
    const older = withFile.filter((c) => c.status !== "completed").length;
    downloadNote.hidden = older === 0;
    setText(downloadNote, olderNote(older));
    el.hidden = false;
    for (const clip of j.clips) {
      const card = cards.get(clip.id);
      if (card) card.update(clip);
      else {
        const created = createClipCard(clip, {
          pageVersion,
          sourceDuration: () => ctx.job()?.duration_seconds ?? null,
          onTrimmed: () => ctx.poller.start(),
          onEdited: () => ctx.edited(),
        });
        cards.set(clip.id, created);
        grid.appendChild(created.el);
      }
    }
    arrangeCards();
    setText(count, j.clips.length ? String(j.clips.length) : "");
    empty.hidden = j.clips.length > 0;
    if (j.clips.length === 0) empty.replaceChildren(...emptyText(j));
  }
  return { el, render };
}

function orderChoice(onChange: () => void): HTMLSelectElement {
  const select = h(
    "select",
    { class: "order-select", "aria-label": "Order of the clips", "data-testid": "clip-order" },
    h("option", { value: "time" }, "In time order"),
    h("option", { value: "score" }, "Best first"),
  );
  select.value = storedOrder();
  select.addEventListener("change", () => {
    const order: ClipOrder = select.value === "score" ? "score" : "time";
    try {
      localStorage.setItem(ORDER_KEY, order);
    } catch {
      // Private windows may refuse storage; the order then lasts for this visit only.
    }
    onChange();
  });
  return select;
}

function olderNote(older: number): string {
  if (older === 0) return "";
  if (older === 1) return "One clip is being cut again or its new cut failed: Download all holds its previous cut, marked “(older)”.";
  return `${older} clips are being cut again or their new cuts failed: Download all holds their previous cuts, marked “(older)”.`;
}

/** Why a job shows no clips, by how far it got. */
function emptyText(j: JobWithClips): HTMLElement[] {
  const [title, text] =
    j.status === "completed"
      ? ["No highlights found", "The highlight service picked no moments worth cutting from this video, so there are no clips."]
      : j.status === "failed"
        ? ["No clips", "Processing stopped before any clips were made."]
        : ["Clips are on their way", "They appear here as soon as the highlights are chosen."];
  return [h("p", { class: "empty-title" }, title), h("p", { class: "muted" }, text)];
}
