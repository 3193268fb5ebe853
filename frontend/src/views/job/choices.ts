// The job's choices. Framing and caption style can be changed: a still of the first clip shows
// a choice first, from the server's own render path, and applying it renders every clip again.

import { api, jobPreviewUrl, type CaptionStyle, type CropMode, type JobWithClips, type StyleChange } from "../../api";
import { h, setText } from "../../dom";
import { CAPTION_STYLES, CROP_MODES } from "../options";
import { heardWithText } from "../speechModel";
import type { JobPageContext } from "./context";

export function jobChoices(ctx: JobPageContext): { el: HTMLElement; render(job: JobWithClips): void } {
  const framing = h("select", { "data-testid": "job-crop_mode", "aria-label": "Framing" }, CROP_MODES.map(({ value, label }) => h("option", { value }, label)));
  const style = h("select", { "data-testid": "job-caption_style", "aria-label": "Caption style" }, CAPTION_STYLES.map(({ value, label }) => h("option", { value }, label)));
  const text = h("p", { class: "muted", "data-testid": "job-choices" });
  const note = h("p", { class: "muted choices-note", "data-testid": "choices-note" }, "Pick a framing or caption style to see it on the first clip; nothing is rendered until you say so.");
  const error = h("p", { class: "error-text", role: "alert", hidden: true });
  const preview = choicePreview(() => pendingChange() !== null);
  const apply = h("button", { type: "button", class: "button primary small", "data-testid": "apply-choices", hidden: true }, "Render all clips this way");
  const revert = h("button", { type: "button", class: "button ghost small", hidden: true }, "Keep as it is");
  const el = choicesCard([framing, style], [text, note, h("div", { class: "choices-actions" }, apply, revert), error], preview.el);

  /** The choice in the selects when it differs from the job's; null when they agree. */
  function pendingChange(): StyleChange | null {
    const job = ctx.job();
    if (!job) return null;
    const change: StyleChange = {};
    if (framing.value !== job.crop_mode) change.crop_mode = framing.value as CropMode;
    if (style.value !== (job.caption_style ?? "karaoke")) change.caption_style = style.value as CaptionStyle;
    return Object.keys(change).length ? change : null;
  }
  function showPreview(): void {
    apply.hidden = revert.hidden = pendingChange() === null;
    const job = ctx.job();
    if (!job || !job.clips.length) return;
    preview.show(ctx.jobId, framing.value as CropMode, style.value as CaptionStyle);
  }
  async function changeChoice(change: StyleChange): Promise<void> {
    error.hidden = true;
    framing.disabled = style.disabled = apply.disabled = true;
    try {
      ctx.show(await api.editJob(ctx.jobId, change));
      preview.renew();
      showPreview();
      ctx.poller.start();
    } catch (err) {
      error.hidden = false;
      setText(error, err instanceof Error ? err.message : String(err));
    } finally {
      framing.disabled = style.disabled = apply.disabled = false;
    }
  }
  framing.addEventListener("change", showPreview);
  style.addEventListener("change", showPreview);
  apply.addEventListener("click", () => {
    const change = pendingChange();
    if (change) void changeChoice(change);
  });
  revert.addEventListener("click", () => {
    const job = ctx.job();
    if (!job) return;
    framing.value = job.crop_mode;
    style.value = job.caption_style ?? "karaoke";
    showPreview();
  });

  let previewShown = false;
  function render(j: JobWithClips): void {
    // Without clips there is nothing a framing or style could change.
    el.hidden = j.clips.length === 0;
    // A choice being looked at in the preview stays until it is applied or put back.
    if (apply.hidden) {
      framing.value = j.crop_mode;
      style.value = j.caption_style ?? "karaoke";
    }
    if (!previewShown && j.clips.some((c) => c.output_path !== null)) {
      previewShown = true;
      showPreview();
    }
    setText(text, choicesText(j));
  }
  return { el, render };
}

function choicesCard([framing, style]: HTMLSelectElement[], below: HTMLElement[], preview: HTMLElement): HTMLElement {
  return h(
    "section",
    { class: "card choices-card", "aria-label": "Choices", hidden: true },
    h(
      "div",
      { class: "choices-layout" },
      h(
        "div",
        { class: "choices-controls" },
        h(
          "div",
          { class: "choices-row" },
          h("label", { class: "option" }, h("span", null, "Framing"), framing),
          h("label", { class: "option" }, h("span", null, "Caption style"), style),
        ),
        below,
      ),
      preview,
    ),
  );
}

/** The choices a job was uploaded with, and what its speech was heard with, in one line. */
function choicesText(j: JobWithClips): string {
  const parts = [
    j.max_clips === null ? "Usual number of clips" : `At most ${j.max_clips} clip${j.max_clips === 1 ? "" : "s"}`,
    j.min_seconds === null && j.max_seconds === null ? "usual clip length" : `${j.min_seconds ?? "usual"}–${j.max_seconds ?? "usual"} s long`,
    j.censor === null ? "swear words as the server is set" : j.censor ? "swear words masked" : "swear words not masked",
  ];
  const heard = heardWithText(j);
  if (heard) parts.push(heard);
  return parts.join(" · ");
}

/** The still of the first clip; `changed` says whether it shows a choice not yet applied. */
function choicePreview(changed: () => boolean) {
  const image = h("img", { class: "choice-preview-image", alt: "", "data-testid": "job-preview" });
  const state = h("p", { class: "choice-preview-state muted", "aria-live": "polite" });
  const el = h("figure", { class: "choice-preview", hidden: true }, image, h("figcaption", null, state));
  const pageStamp = Date.now();
  let version = 0;
  image.addEventListener("load", () => {
    el.dataset.state = "ready";
    setText(state, changed() ? "How the first clip would look" : "The first clip as it is now");
  });
  image.addEventListener("error", () => {
    el.dataset.state = "failed";
    setText(state, "No preview yet: it needs the first clip's words and a readable video.");
  });
  return {
    el,
    show(jobId: string, crop: CropMode, style: CaptionStyle) {
      el.hidden = false;
      el.dataset.state = "loading";
      setText(state, "Rendering a preview…");
      image.src = jobPreviewUrl(jobId, crop, style, `${pageStamp}-${version}`);
    },
    /** After the clips were rendered again: the same choice needs a new still. */
    renew() {
      version++;
    },
  };
}
