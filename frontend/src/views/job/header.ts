// The head of a job's page: its name (which can be changed), its status, what it is, and the
// actions on it (cancel, retry, delete).

import { api, errorText, isJobActive, isJobCancelled, PROBE_FAILED_LABEL, type CropMode, type JobWithClips } from "../../api";
import { h, setText } from "../../dom";
import { formatAge, formatDateTime, formatLength, JOB_STATUS_TEXT, jobBadgeText, parseServerTime, statusTone } from "../../format";
import { confirmStep } from "../confirm";
import type { JobPageContext } from "./context";

const CROP_TEXT: Record<CropMode, string> = {
  blur_pad: "Whole frame on a blurred backdrop",
  center_crop: "Centre of the frame",
  face_follow: "Following the speaker's face",
};

export interface JobHeader {
  el: HTMLElement;
  heading: HTMLElement;
  render(job: JobWithClips): void;
  /** For an address whose job does not exist (any more). */
  showMissing(): void;
}

export function jobHeader(ctx: JobPageContext): JobHeader {
  const heading = h("h1", { class: "page-title job-filename", tabindex: -1 }, "Loading…");
  const badge = h("span", { class: "badge", hidden: true, "data-testid": "job-status" });
  const meta = h("p", { class: "job-page-meta muted" });
  const message = h("p", { class: "error-text", role: "alert", hidden: true });
  const act = (label: string, testid: string, run: () => Promise<void>) => actionButton(label, testid, message, run);
  const rename = renameControls(ctx, heading, act);
  const { cancel, retry, remove } = jobActions(ctx, act);
  const el = h(
    "header",
    { class: "job-header" },
    h("div", { class: "job-header-line" }, heading, rename.form, badge, h("div", { class: "job-actions" }, rename.button, cancel, retry, remove)),
    meta,
    message,
  );
  return {
    el,
    heading,
    render(j) {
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
      cancel.hidden = !isJobActive(j) || j.status === "cancelling";
      // A file that is not a video stays one: trying again cannot help.
      retry.hidden = !((j.status === "failed" || j.status === "cancelled") && j.current_step_label !== PROBE_FAILED_LABEL);
    },
    showMissing() {
      setText(heading, "Job not found");
      document.title = "Job not found · Tarnwick";
      badge.hidden = true;
      setText(meta, "There is no job with this address. It may belong to another Tarnwick installation.");
    },
  };
}

type Act = (label: string, testid: string, run: () => Promise<void>) => HTMLButtonElement;

/** A button that runs an action once at a time and shows its failure in `message`. */
function actionButton(label: string, testid: string, message: HTMLElement, run: () => Promise<void>): HTMLButtonElement {
  const b = h("button", { type: "button", class: "button small", "data-testid": testid, hidden: true }, label);
  b.addEventListener("click", async () => {
    b.disabled = true;
    message.hidden = true;
    try {
      await run();
    } catch (err) {
      message.hidden = false;
      setText(message, errorText(err));
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

function jobActions(ctx: JobPageContext, act: Act) {
  const name = () => ctx.job()?.filename ?? "This video";
  const cancel = act("Cancel", "cancel-job", async () => {
    const yes = await confirmStep({
      title: "Cancel processing?",
      text: `${name()} stops where it stands. Its finished steps are kept, so Retry carries on from them.`,
      confirm: "Cancel processing",
      keep: "Keep processing",
      testid: "cancel",
    });
    if (!yes) return;
    ctx.show(await api.cancelJob(ctx.jobId));
    ctx.poller.start();
  });
  const retry = act("Retry", "retry-job", async () => {
    ctx.show(await api.retryJob(ctx.jobId));
    ctx.poller.start();
  });
  const remove = act("Delete", "delete-job", async () => {
    const yes = await confirmStep({
      title: "Delete this video?",
      text: `${name()} and all its clips are removed from this computer. This cannot be undone.`,
      confirm: "Delete",
      keep: "Keep it",
      testid: "delete",
    });
    if (!yes) return;
    ctx.poller.stop();
    await api.deleteJob(ctx.jobId);
    location.hash = "#/";
  });
  remove.hidden = false;
  remove.classList.add("danger");
  return { cancel, retry, remove };
}

/** Renaming in place of the heading, so two uploads of the same file name can be told apart. */
function renameControls(ctx: JobPageContext, heading: HTMLElement, act: Act) {
  const input = h("input", { type: "text", class: "title-input", maxlength: "200", "aria-label": "Name of the video", "data-testid": "rename-input" });
  const message = h("p", { class: "error-text", role: "alert", hidden: true });
  const form = h(
    "form",
    { class: "rename-form", hidden: true, novalidate: true },
    input,
    h("button", { type: "submit", class: "button primary small" }, "Save name"),
    h("button", { type: "button", class: "button ghost small", onclick: () => close() }, "Cancel"),
    message,
  );
  const button = act("Rename", "rename-job", async () => {
    input.value = ctx.job()?.filename ?? "";
    message.hidden = true;
    form.hidden = false;
    heading.hidden = true;
    button.hidden = true;
    input.focus();
    input.select();
  });
  button.hidden = false;
  function close(): void {
    form.hidden = true;
    heading.hidden = false;
    button.hidden = false;
    button.focus();
  }
  input.addEventListener("keydown", (e) => {
    if (e.key === "Escape") close();
  });
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (input.value.trim() === "") {
      message.hidden = false;
      setText(message, "Give the video a name.");
      return;
    }
    try {
      ctx.show(await api.renameJob(ctx.jobId, input.value));
      close();
    } catch (err) {
      message.hidden = false;
      setText(message, errorText(err));
    }
  });
  return { form, button };
}
