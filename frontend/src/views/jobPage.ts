// One job: where its processing stands, what went wrong if anything did, and its clips.

import {
  ApiError,
  api,
  clipsZipUrl,
  isClipBusy,
  isJobActive,
  isJobCancelled,
  jobPreviewUrl,
  PROBE_FAILED_LABEL,
  type CaptionStyle,
  type CropMode,
  type JobWithClips,
} from "../api";
import { noteJobs } from "../notify";
import { confirmStep } from "./confirm";
import { h, progressBar, setText } from "../dom";
import { formatAge, formatDateTime, formatLength, JOB_STATUS_TEXT, jobBadgeText, parseServerTime, statusTone } from "../format";
import { Poller } from "../poller";
import type { View } from "../view";
import { createClipCard, type ClipCard } from "./clipCard";
import { CAPTION_STYLES, CROP_MODES } from "./options";
import { heardWithText } from "./speechModel";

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

const CROP_TEXT: Record<string, string> = {
  blur_pad: "Whole frame on a blurred backdrop",
  center_crop: "Centre of the frame",
  face_follow: "Following the speaker's face",
};

export function jobView(jobId: string): View {
  const heading = h("h1", { class: "page-title job-filename", tabindex: -1 }, "Loading…");
  const badge = h("span", { class: "badge", hidden: true, "data-testid": "job-status" });
  const meta = h("p", { class: "job-page-meta muted" });
  const bar = progressBar("Processing progress");
  const stepLabel = h("span", { class: "step-label", "data-testid": "job-step" });
  const percent = h("span", { class: "job-percent" });
  const timeLeft = h("span", { class: "time-left muted", "data-testid": "time-left" });
  const progress = h(
    "section",
    { class: "card progress-card", hidden: true, "aria-label": "Processing" },
    h("div", { class: "progress-head" }, stepLabel, h("span", null, timeLeft, " ", percent)),
    bar.el,
    h("p", { class: "progress-note muted" }, "Processing goes on if you leave this page or close the browser."),
  );

  const errorTitle = h("p", { class: "alert-title" });
  const errorSummary = h("p", { class: "alert-summary" });
  const errorTrace = h("pre", { class: "alert-trace" });
  const errorDetails = h("details", null, h("summary", null, "Technical details"), errorTrace);
  const errorBox = h(
    "section",
    { class: "alert", role: "alert", hidden: true, "data-testid": "job-error" },
    errorTitle,
    errorSummary,
    errorDetails,
  );

  // The job's choices; framing and caption style can be changed, which renders every clip again.
  const framingSelect = h(
    "select",
    { "data-testid": "job-crop_mode", "aria-label": "Framing" },
    CROP_MODES.map(({ value, label }) => h("option", { value }, label)),
  );
  const styleSelect = h(
    "select",
    { "data-testid": "job-caption_style", "aria-label": "Caption style" },
    CAPTION_STYLES.map(({ value, label }) => h("option", { value }, label)),
  );
  const choicesText = h("p", { class: "muted", "data-testid": "job-choices" });
  const choicesNote = h(
    "p",
    { class: "muted choices-note", "data-testid": "choices-note" },
    "Pick a framing or caption style to see it on the first clip; nothing is rendered until you say so.",
  );
  const choicesError = h("p", { class: "error-text", role: "alert", hidden: true });
  // A still of the first clip the way a choice would make it, from the server's own render path.
  const previewImage = h("img", { class: "choice-preview-image", alt: "", "data-testid": "job-preview" });
  const previewState = h("p", { class: "choice-preview-state muted", "aria-live": "polite" });
  const preview = h("figure", { class: "choice-preview", hidden: true }, previewImage, h("figcaption", null, previewState));
  const applyButton = h("button", { type: "button", class: "button primary small", "data-testid": "apply-choices", hidden: true }, "Render all clips this way");
  const revertButton = h("button", { type: "button", class: "button ghost small", hidden: true }, "Keep as it is");
  let previewVersion = 0;
  previewImage.addEventListener("load", () => {
    preview.dataset.state = "ready";
    setText(previewState, pendingChange() ? "How the first clip would look" : "The first clip as it is now");
  });
  previewImage.addEventListener("error", () => {
    preview.dataset.state = "failed";
    setText(previewState, "No preview yet: it needs the first clip's words and a readable video.");
  });
  const choicesSection = h(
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
          h("label", { class: "option" }, h("span", null, "Framing"), framingSelect),
          h("label", { class: "option" }, h("span", null, "Caption style"), styleSelect),
        ),
        choicesText,
        choicesNote,
        h("div", { class: "choices-actions" }, applyButton, revertButton),
        choicesError,
      ),
      preview,
    ),
  );
  /** The choice in the selects when it differs from the job's; null when they agree. */
  function pendingChange(): { crop_mode?: CropMode; caption_style?: CaptionStyle } | null {
    if (!job) return null;
    const change: { crop_mode?: CropMode; caption_style?: CaptionStyle } = {};
    if (framingSelect.value !== job.crop_mode) change.crop_mode = framingSelect.value as CropMode;
    if (styleSelect.value !== (job.caption_style ?? "karaoke")) change.caption_style = styleSelect.value as CaptionStyle;
    return Object.keys(change).length ? change : null;
  }
  function showPreview(): void {
    const change = pendingChange();
    applyButton.hidden = revertButton.hidden = change === null;
    if (!job || !job.clips.length) return;
    preview.hidden = false;
    preview.dataset.state = "loading";
    setText(previewState, "Rendering a preview…");
    previewImage.src = jobPreviewUrl(jobId, framingSelect.value as CropMode, styleSelect.value as CaptionStyle, `${pageStamp}-${previewVersion}`);
  }
  async function changeChoice(change: { crop_mode?: CropMode; caption_style?: CaptionStyle }): Promise<void> {
    choicesError.hidden = true;
    framingSelect.disabled = styleSelect.disabled = applyButton.disabled = true;
    try {
      render((job = await api.editJob(jobId, change)));
      previewVersion++;
      showPreview();
      poller.start();
    } catch (err) {
      choicesError.hidden = false;
      setText(choicesError, err instanceof Error ? err.message : String(err));
    } finally {
      framingSelect.disabled = styleSelect.disabled = applyButton.disabled = false;
    }
  }
  framingSelect.addEventListener("change", showPreview);
  styleSelect.addEventListener("change", showPreview);
  applyButton.addEventListener("click", () => {
    const change = pendingChange();
    if (change) void changeChoice(change);
  });
  revertButton.addEventListener("click", () => {
    if (!job) return;
    framingSelect.value = job.crop_mode;
    styleSelect.value = job.caption_style ?? "karaoke";
    showPreview();
  });
  const pageStamp = Date.now();

  const clipCount = h("span", { class: "count muted" });
  let order = storedOrder();
  const orderSelect = h(
    "select",
    { class: "order-select", "aria-label": "Order of the clips", "data-testid": "clip-order" },
    h("option", { value: "time" }, "In time order"),
    h("option", { value: "score" }, "Best first"),
  );
  orderSelect.value = order;
  orderSelect.addEventListener("change", () => {
    order = orderSelect.value === "score" ? "score" : "time";
    try {
      localStorage.setItem(ORDER_KEY, order);
    } catch {
      // Private windows may refuse storage; the order then lasts for this visit only.
    }
    arrangeCards();
  });
  const downloadAll = h("a", { class: "button small", hidden: true, download: "clips.zip", "data-testid": "download-all", href: clipsZipUrl(jobId) }, "Download all");
  const downloadNote = h("p", { class: "muted download-note", "data-testid": "download-note", hidden: true });
  const clipsEmpty = h("div", { class: "empty", hidden: true, "data-testid": "no-clips" });
  const clipGrid = h("div", { class: "clip-grid" });
  const clipsSection = h(
    "section",
    { class: "clips-section", "aria-labelledby": "clips-heading", hidden: true },
    h(
      "div",
      { class: "section-head" },
      h("h2", { id: "clips-heading", class: "section-title" }, "Clips"),
      clipCount,
      h("div", { class: "section-tools" }, orderSelect, downloadAll),
    ),
    downloadNote,
    clipsEmpty,
    clipGrid,
  );

  const actionMessage = h("p", { class: "error-text", role: "alert", hidden: true });
  const act = (label: string, testid: string, run: () => Promise<void>) => {
    const b = h("button", { type: "button", class: "button small", "data-testid": testid, hidden: true }, label);
    b.addEventListener("click", async () => {
      b.disabled = true;
      actionMessage.hidden = true;
      try {
        await run();
      } catch (err) {
        actionMessage.hidden = false;
        setText(actionMessage, err instanceof ApiError ? err.message : String(err));
      } finally {
        b.disabled = false;
      }
    });
    return b;
  };
  const cancelButton = act("Cancel", "cancel-job", async () => {
    const yes = await confirmStep({
      title: "Cancel processing?",
      text: `${job?.filename ?? "This video"} stops where it stands. Its finished steps are kept, so Retry carries on from them.`,
      confirm: "Cancel processing",
      keep: "Keep processing",
      testid: "cancel",
    });
    if (!yes) return;
    render((job = await api.cancelJob(jobId)));
    poller.start();
  });
  const retryButton = act("Retry", "retry-job", async () => {
    render((job = await api.retryJob(jobId)));
    poller.start();
  });
  const deleteButton = act("Delete", "delete-job", async () => {
    const yes = await confirmStep({
      title: "Delete this video?",
      text: `${job?.filename ?? "This video"} and all its clips are removed from this computer. This cannot be undone.`,
      confirm: "Delete",
      keep: "Keep it",
      testid: "delete",
    });
    if (!yes) return;
    poller.stop();
    await api.deleteJob(jobId);
    location.hash = "#/";
  });

  // Renaming: two uploads of the same file name can be told apart.
  const renameInput = h("input", { type: "text", class: "title-input", maxlength: "200", "aria-label": "Name of the video", "data-testid": "rename-input" });
  const renameMessage = h("p", { class: "error-text", role: "alert", hidden: true });
  const renameForm = h(
    "form",
    { class: "rename-form", hidden: true, novalidate: true },
    renameInput,
    h("button", { type: "submit", class: "button primary small" }, "Save name"),
    h("button", { type: "button", class: "button ghost small", onclick: () => closeRename() }, "Cancel"),
    renameMessage,
  );
  const renameButton = act("Rename", "rename-job", async () => {
    renameInput.value = job?.filename ?? "";
    renameMessage.hidden = true;
    renameForm.hidden = false;
    heading.hidden = true;
    renameButton.hidden = true;
    renameInput.focus();
    renameInput.select();
  });
  renameButton.hidden = false;
  function closeRename(): void {
    renameForm.hidden = true;
    heading.hidden = false;
    renameButton.hidden = false;
    renameButton.focus();
  }
  renameInput.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeRename();
  });
  renameForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (renameInput.value.trim() === "") {
      renameMessage.hidden = false;
      setText(renameMessage, "Give the video a name.");
      return;
    }
    try {
      render((job = await api.renameJob(jobId, renameInput.value)));
      closeRename();
    } catch (err) {
      renameMessage.hidden = false;
      setText(renameMessage, err instanceof ApiError ? err.message : String(err));
    }
  });
  deleteButton.hidden = false;
  deleteButton.classList.add("danger");

  const el = h(
    "div",
    { class: "page" },
    h("a", { href: "#/", class: "back-link" }, "← All videos"),
    h(
      "header",
      { class: "job-header" },
      h("div", { class: "job-header-line" }, heading, renameForm, badge, h("div", { class: "job-actions" }, renameButton, cancelButton, retryButton, deleteButton)),
      meta,
      actionMessage,
    ),
    progress,
    errorBox,
    choicesSection,
    clipsSection,
  );

  const view: View = { el, title: "Job · Tarnwick", focus: heading, dispose: () => poller.stop() };
  const cards = new Map<string, ClipCard>();
  let job: JobWithClips | null = null;
  const pageVersion = Date.now();

  async function refresh(): Promise<boolean> {
    try {
      job = await api.getJob(jobId);
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        showMissing();
        return false;
      }
      throw err;
    }
    noteJobs([job]);
    render(job);
    return isJobActive(job) || job.clips.some(isClipBusy);
  }

  function showMissing(): void {
    setText(heading, "Job not found");
    document.title = "Job not found · Tarnwick";
    badge.hidden = true;
    setText(meta, "There is no job with this address. It may belong to another Tarnwick installation.");
    progress.hidden = true;
    errorBox.hidden = true;
    clipsSection.hidden = true;
  }

  function render(j: JobWithClips): void {
    // The tab's title carries the progress, for whoever is watching from another tab.
    document.title = `${isJobActive(j) ? `${j.progress}% · ` : ""}${j.filename} · Tarnwick`;
    setText(heading, j.filename || "(unnamed)");
    badge.hidden = false;
    const cancelled = isJobCancelled(j);
    setText(badge, jobBadgeText(j.status, cancelled));
    badge.title = cancelled ? "Cancelled" : (JOB_STATUS_TEXT[j.status] ?? j.status);
    badge.dataset.tone = statusTone(j.status, cancelled);

    const created = parseServerTime(j.created_at);
    const parts = [`Uploaded ${formatAge(created)}`];
    if (j.duration_seconds !== null) parts.push(`${formatLength(j.duration_seconds)} long`);
    if (CROP_TEXT[j.crop_mode]) parts.push(CROP_TEXT[j.crop_mode]);
    setText(meta, parts.join(" · "));
    meta.title = formatDateTime(created);

    const active = isJobActive(j);
    progress.hidden = !active;
    setText(stepLabel, j.status === "cancelling" ? "Stopping…" : j.current_step_label);
    setText(percent, `${j.progress}%`);
    const left = j.estimated_seconds_left;
    setText(timeLeft, active && typeof left === "number" ? `about ${formatLength(Math.max(1, left))} left ·` : "");
    cancelButton.hidden = !active || j.status === "cancelling";
    // A file that is not a video stays one: trying again cannot help.
    retryButton.hidden = !((j.status === "failed" || j.status === "cancelled") && j.current_step_label !== PROBE_FAILED_LABEL);
    const withFile = j.clips.filter((c) => c.output_path !== null);
    downloadAll.hidden = withFile.length === 0;
    const older = withFile.filter((c) => c.status !== "completed").length;
    downloadNote.hidden = older === 0;
    setText(
      downloadNote,
      older === 0
        ? ""
        : older === 1
          ? "One clip is being cut again or its new cut failed: Download all holds its previous cut, marked “(older)”."
          : `${older} clips are being cut again or their new cuts failed: Download all holds their previous cuts, marked “(older)”.`,
    );
    bar.set(j.progress, "busy");

    renderError(j);
    renderChoices(j);

    clipsSection.hidden = false;
    for (const clip of j.clips) {
      const card = cards.get(clip.id);
      if (card) card.update(clip);
      else {
        const created = createClipCard(clip, {
          pageVersion,
          sourceDuration: () => job?.duration_seconds ?? null,
          onTrimmed: () => poller.start(),
        });
        cards.set(clip.id, created);
        clipGrid.appendChild(created.el);
      }
    }
    arrangeCards();
    setText(clipCount, j.clips.length ? String(j.clips.length) : "");
    clipsEmpty.hidden = j.clips.length > 0;
    if (j.clips.length === 0) {
      if (j.status === "completed")
        setEmpty("No highlights found", "The highlight service picked no moments worth cutting from this video, so there are no clips.");
      else if (j.status === "failed") setEmpty("No clips", "Processing stopped before any clips were made.");
      else setEmpty("Clips are on their way", "They appear here as soon as the highlights are chosen.");
    }
  }

  let previewShown = false;
  function renderChoices(j: JobWithClips): void {
    // Without clips there is nothing a framing or style could change.
    choicesSection.hidden = j.clips.length === 0;
    // A choice being looked at in the preview stays until it is applied or put back.
    if (applyButton.hidden) {
      framingSelect.value = j.crop_mode;
      styleSelect.value = j.caption_style ?? "karaoke";
    }
    if (!previewShown && j.clips.some((c) => c.output_path !== null)) {
      previewShown = true;
      showPreview();
    }
    const parts = [
      j.max_clips === null ? "Usual number of clips" : `At most ${j.max_clips} clip${j.max_clips === 1 ? "" : "s"}`,
      j.min_seconds === null && j.max_seconds === null
        ? "usual clip length"
        : `${j.min_seconds ?? "usual"}–${j.max_seconds ?? "usual"} s long`,
      j.censor === null ? "swear words as the server is set" : j.censor ? "swear words masked" : "swear words not masked",
    ];
    const heard = heardWithText(j);
    if (heard) parts.push(heard);
    setText(choicesText, parts.join(" · "));
  }

  /** Puts the cards in the chosen order, moving only those out of place. */
  function arrangeCards(): void {
    const list = [...cards.values()];
    if (order === "score") list.sort((a, b) => b.clip().virality_score - a.clip().virality_score);
    else list.sort((a, b) => a.clip().start_time - b.clip().start_time);
    list.forEach((card, i) => {
      if (clipGrid.children[i] !== card.el) clipGrid.insertBefore(card.el, clipGrid.children[i] ?? null);
    });
  }

  function setEmpty(title: string, text: string): void {
    clipsEmpty.replaceChildren(h("p", { class: "empty-title" }, title), h("p", { class: "muted" }, text));
  }

  function renderError(j: JobWithClips): void {
    const message = j.error_message?.trim() || (isJobCancelled(j) ? "Cancelled" : "");
    errorBox.hidden = !message;
    if (!message) return;
    const [first, ...rest] = message.split("\n");
    const cancelled = isJobCancelled(j);
    setText(
      errorTitle,
      cancelled
        ? "Cancelled"
        : j.status === "failed"
          ? "Processing failed"
          : j.status === "completed"
            ? "Finished, but not everything worked"
            : "A problem came up",
    );
    errorBox.dataset.tone = cancelled ? "off" : j.status === "failed" ? "bad" : "warn";
    errorBox.setAttribute("role", cancelled ? "status" : "alert");
    setText(
      errorSummary,
      cancelled ? "You cancelled processing. Retry carries on from the steps that were finished." : first,
    );
    const trace = rest.join("\n").trim();
    errorDetails.hidden = !trace;
    setText(errorTrace, trace);
  }

  const poller = new Poller(refresh);
  poller.start();
  return view;
}
