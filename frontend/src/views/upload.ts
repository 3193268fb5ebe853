// The upload panel: a drop zone and file picker, then one row per file with progress, speed
// and a cancel button. Files go up one after another so each gets the whole bandwidth.

import { ApiError, errorText, uploadVideo, type UploadHandle, type UploadProgress } from "../api";
import { h, progressBar, setText } from "../dom";
import { choicesProblem, uploadFields } from "./options";
import { speechModelFields } from "./speechModel";
import { formatBytes, formatEta, formatSpeed } from "../format";
import { askForNotificationsOnce } from "../notify";

const ACCEPT = ".mp4,.mkv,.mov,.webm,video/mp4,video/x-matroska,video/quicktime,video/webm";
/** Speed is averaged over this window so the figure is readable, not jumpy. */
const SPEED_WINDOW_MS = 2000;

interface Item {
  file: File;
  row: HTMLLIElement;
  handle?: UploadHandle;
}

/** Fired on `uploads` with the new job id in `detail` each time a file is accepted. */
export const UPLOADED_EVENT = "uploaded";
export const uploads = new EventTarget();

let panel: HTMLElement | undefined;

/**
 * The one upload panel of the page. It outlives the views that show it, so an upload keeps
 * running, and keeps its progress row, while the user looks at a job.
 */
export function uploadPanel(): HTMLElement {
  panel ??= createUploadPanel((jobId) => uploads.dispatchEvent(new CustomEvent(UPLOADED_EVENT, { detail: jobId })));
  return panel;
}

function createUploadPanel(onUploaded: (jobId: string) => void): HTMLElement {
  const list = h("ul", { class: "upload-list", "aria-label": "Uploads", "aria-live": "polite" });
  const el = h(
    "section",
    { class: "card upload-card", "aria-labelledby": "upload-heading" },
    h("h2", { id: "upload-heading", class: "section-title" }, "New video"),
    dropZone(addFiles),
    list,
  );

  const queue: Item[] = [];
  let active: Item | undefined;

  // Closing the tab would silently kill the upload; let the browser ask first.
  window.addEventListener("beforeunload", (e) => {
    if (active || queue.length) e.preventDefault();
  });

  function addFiles(files: File[]): void {
    const problem = choicesProblem();
    if (problem) {
      // The choices would be refused after the whole file went up: say so now.
      for (const file of files) {
        const item: Item = { file, row: h("li", { class: "upload-item", "data-state": "failed" }) };
        rowFrame(item, h("div", { class: "upload-foot" }, h("p", { class: "error-text", role: "alert", "data-testid": "upload-error" }, `Not uploaded: fix the choices first. ${problem}`), dismissButton(item)));
        list.prepend(item.row);
      }
      return;
    }
    askForNotificationsOnce();
    for (const file of files) {
      const item: Item = { file, row: h("li", { class: "upload-item" }) };
      queue.push(item);
      showWaiting(item, () => queue.splice(queue.indexOf(item), 1));
      list.prepend(item.row);
    }
    next();
  }

  function next(): void {
    if (active) return;
    const item = queue.shift();
    if (!item) return;
    active = item;
    void send(item, onUploaded).finally(() => {
      active = undefined;
      next();
    });
  }

  return el;
}

/** Where files are dropped or chosen; `onFiles` gets them. */
function dropZone(onFiles: (files: File[]) => void): HTMLElement {
  const input = h("input", {
    type: "file",
    accept: ACCEPT,
    multiple: true,
    class: "visually-hidden",
    tabindex: -1,
    "aria-hidden": "true",
    id: "file-input",
  });
  const chooseButton = h("button", { type: "button", class: "button primary" }, "Choose video");
  const zone = h(
    "div",
    { class: "dropzone", "data-testid": "dropzone" },
    h("div", { class: "dropzone-icon", "aria-hidden": "true" }, uploadIcon()),
    h(
      "div",
      { class: "dropzone-text" },
      h("p", { class: "dropzone-title" }, "Drop a video here"),
      h("p", { class: "muted" }, "One long recording with speech, as .mp4, .mkv, .mov or .webm. Several files are uploaded one after another."),
    ),
    chooseButton,
    input,
  );
  chooseButton.addEventListener("click", () => input.click());
  input.addEventListener("change", () => {
    if (input.files) onFiles(Array.from(input.files));
    input.value = "";
  });

  let dragDepth = 0;
  zone.addEventListener("dragenter", (e) => {
    e.preventDefault();
    dragDepth++;
    zone.classList.add("dragging");
  });
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
  });
  zone.addEventListener("dragleave", () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) zone.classList.remove("dragging");
  });
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    dragDepth = 0;
    zone.classList.remove("dragging");
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length) onFiles(files);
  });
  return zone;
}

/** Fills a file's row: its name and size, then `rest`. */
function rowFrame(item: Item, ...rest: (Node | string)[]): void {
  item.row.replaceChildren(
    h(
      "div",
      { class: "upload-head" },
      h("span", { class: "upload-name", title: item.file.name }, item.file.name),
      h("span", { class: "upload-size muted" }, formatBytes(item.file.size)),
    ),
    ...rest,
  );
}

function dismissButton(item: Item): HTMLButtonElement {
  return h(
    "button",
    {
      type: "button",
      class: "button ghost small",
      "aria-label": `Dismiss ${item.file.name}`,
      onclick: () => item.row.remove(),
    },
    "Dismiss",
  );
}

/** A file waiting for the uploads before it; `unqueue` takes it out of the queue. */
function showWaiting(item: Item, unqueue: () => void): void {
  const cancel = h(
    "button",
    {
      type: "button",
      class: "button ghost small",
      onclick: () => {
        unqueue();
        item.row.remove();
      },
    },
    "Remove",
  );
  rowFrame(item, h("div", { class: "upload-foot" }, h("span", { class: "muted" }, "Waiting for the upload before it…"), cancel));
}

async function send(item: Item, onUploaded: (jobId: string) => void): Promise<void> {
  const bar = progressBar(`Uploading ${item.file.name}`);
  bar.set(0, "busy");
  const stats = h("span", { class: "upload-stats", "data-testid": "upload-stats" }, "Starting…");
  const cancel = h(
    "button",
    {
      type: "button",
      class: "button ghost small",
      onclick: () => item.handle?.cancel(),
    },
    "Cancel",
  );
  rowFrame(item, bar.el, h("div", { class: "upload-foot" }, stats, cancel));
  item.handle = uploadVideo(item.file, progressReport(bar, stats), { ...uploadFields(), ...speechModelFields() });

  try {
    const { jobId, queued } = await item.handle.done;
    bar.set(100, "done");
    rowFrame(
      item,
      bar.el,
      h(
        "div",
        { class: "upload-foot" },
        h("span", { class: "upload-ok" }, queued ? "Uploaded. Queued: processing starts when the work before it is done." : "Uploaded. Processing has started."),
        h("span", { class: "upload-actions" }, h("a", { href: `#/jobs/${jobId}`, class: "button small" }, "Open job"), dismissButton(item)),
      ),
    );
    item.row.dataset.state = "done";
    onUploaded(jobId);
  } catch (err) {
    showFailure(item, err);
  }
}

/** Progress as a bar and a line of figures: sent of total, speed, time left. */
function progressReport(bar: ReturnType<typeof progressBar>, stats: HTMLElement): (p: UploadProgress) => void {
  const samples: { t: number; loaded: number }[] = [];
  return ({ loaded, total }) => {
    const now = performance.now();
    samples.push({ t: now, loaded });
    while (samples.length > 2 && now - samples[0].t > SPEED_WINDOW_MS) samples.shift();
    const first = samples[0];
    const seconds = (now - first.t) / 1000;
    const speed = seconds > 0.2 ? (loaded - first.loaded) / seconds : NaN;
    bar.set(total > 0 ? (loaded / total) * 100 : 0, "busy");
    if (loaded >= total) {
      setText(stats, `${formatBytes(total)} sent · the server is saving the file…`);
    } else {
      const parts = [`${formatBytes(loaded)} of ${formatBytes(total)}`];
      if (Number.isFinite(speed) && speed > 0) {
        parts.push(formatSpeed(speed));
        parts.push(formatEta((total - loaded) / speed));
      }
      setText(stats, parts.join(" · "));
    }
  };
}

function showFailure(item: Item, err: unknown): void {
  if (err instanceof DOMException && err.name === "AbortError") {
    rowFrame(item, h("div", { class: "upload-foot" }, h("span", { class: "muted" }, "Upload cancelled."), dismissButton(item)));
    item.row.dataset.state = "cancelled";
    return;
  }
  let message = errorText(err);
  if (err instanceof ApiError && err.status === 413) {
    const limit = /max upload size of ([\d.]+) ?GB/.exec(err.message)?.[1];
    message = limit
      ? `This file is ${formatBytes(item.file.size)}, more than the ${limit} GB Tarnwick accepts. The limit is the max_upload_size_gb setting.`
      : `This file is ${formatBytes(item.file.size)}: ${err.message}`;
  }
  rowFrame(
    item,
    h(
      "div",
      { class: "upload-foot" },
      h("p", { class: "error-text", role: "alert", "data-testid": "upload-error" }, message),
      dismissButton(item),
    ),
  );
  item.row.dataset.state = "failed";
}

function uploadIcon(): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "28");
  svg.setAttribute("height", "28");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M12 16V4m0 0L7 9m5-5 5 5M4 16v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2");
  svg.appendChild(path);
  return svg;
}
