// The home page: the upload panel and every job, newest first. Polls about once a second while
// any job is still being processed and stops when none is.

import { api, isJobActive, isJobCancelled, jobPosterUrl, type JobRead } from "../api";
import { noteJobs } from "../notify";
import { h, progressBar, setText } from "../dom";
import { formatAge, formatDateTime, formatLength, jobBadgeText, parseServerTime, statusTone } from "../format";
import { Poller } from "../poller";
import type { View } from "../view";
import { UPLOADED_EVENT, uploadPanel, uploads } from "./upload";
import { optionsPanel } from "./options";

interface Row {
  el: HTMLLIElement;
  update(job: JobRead, now: Date): void;
}

export function jobListView(): View {
  const listEl = h("ol", { class: "job-list", "data-testid": "job-list" });
  const emptyEl = h(
    "div",
    { class: "empty", hidden: true },
    h("p", { class: "empty-title" }, "No videos yet"),
    h("p", { class: "muted" }, "Upload a recording above. Tarnwick transcribes it, picks the best moments and cuts them into vertical clips."),
  );
  const loadError = h("p", { class: "error-text", role: "alert", hidden: true });
  const count = h("span", { class: "count muted" });
  const heading = h("h1", { class: "page-title", tabindex: -1 }, "Your videos");
  const el = h(
    "div",
    { class: "page" },
    heading,
    h("div", { class: "upload-row" }, uploadPanel(), optionsPanel()),
    h(
      "section",
      { class: "jobs-section", "aria-labelledby": "jobs-heading" },
      h("div", { class: "section-head" }, h("h2", { id: "jobs-heading", class: "section-title" }, "Jobs"), count),
      loadError,
      emptyEl,
      listEl,
    ),
  );

  const rows = jobRows(listEl);

  async function refresh(): Promise<boolean> {
    const jobs = await api.listJobs();
    noteJobs(jobs);
    loadError.hidden = true;
    rows.show(jobs);
    emptyEl.hidden = jobs.length > 0;
    setText(count, jobs.length ? String(jobs.length) : "");
    return jobs.some(isJobActive);
  }

  const poller = new Poller(refresh);
  const onUploaded = () => poller.start();
  uploads.addEventListener(UPLOADED_EVENT, onUploaded);
  // Ages ("2 min ago") move on even when nothing is being polled.
  const ageTimer = window.setInterval(() => {
    for (const row of rows.all()) row.el.dispatchEvent(new Event("age"));
  }, 30_000);
  poller.start();

  return {
    el,
    title: "Tarnwick",
    focus: heading,
    dispose() {
      poller.stop();
      uploads.removeEventListener(UPLOADED_EVENT, onUploaded);
      window.clearInterval(ageTimer);
    },
  };
}

/** The rows of `listEl`, one per job, kept in the server's order (newest first). */
function jobRows(listEl: HTMLElement) {
  const rows = new Map<string, Row>();
  return {
    all: () => rows.values(),
    show(jobs: JobRead[]): void {
      const now = new Date();
      const seen = new Set<string>();
      let previous: Element | null = null;
      for (const job of jobs) {
        seen.add(job.id);
        let row = rows.get(job.id);
        if (!row) {
          row = createRow(job.id);
          rows.set(job.id, row);
        }
        row.update(job, now);
        // Move as few nodes as possible.
        const wanted: Element | null = previous ? previous.nextElementSibling : listEl.firstElementChild;
        if (wanted !== row.el) listEl.insertBefore(row.el, wanted);
        previous = row.el;
      }
      for (const [id, row] of rows) {
        if (!seen.has(id)) {
          row.el.remove();
          rows.delete(id);
        }
      }
    },
  };
}

function createRow(id: string): Row {
  const name = h("span", { class: "job-name" });
  const badge = h("span", { class: "badge" });
  const label = h("span", { class: "job-step" });
  const percent = h("span", { class: "job-percent" });
  const age = h("time", { class: "job-age" });
  const length = h("span", { class: "job-length" });
  const bar = progressBar("Progress");
  const error = h("p", { class: "job-error", hidden: true });
  // The first clip's poster, once one is rendered; asked again when the job's state moves on.
  const poster = h("img", { class: "job-poster", alt: "", hidden: true, "data-testid": "job-poster" });
  poster.addEventListener("load", () => (poster.hidden = false));
  poster.addEventListener("error", () => (poster.hidden = true));
  let posterFor = "";
  const link = h(
    "a",
    { class: "job-row", href: `#/jobs/${id}` },
    poster,
    h("div", { class: "job-main" }, h("div", { class: "job-title-line" }, name, badge), h("div", { class: "job-meta" }, age, length)),
    h("div", { class: "job-progress" }, h("div", { class: "job-progress-head" }, label, percent), bar.el),
    error,
  );
  const el = h("li", { "data-job-id": id }, link);
  let created = new Date(NaN);
  el.addEventListener("age", () => setText(age, `Uploaded ${formatAge(created)}`));
  return {
    el,
    update(job, now) {
      created = parseServerTime(job.created_at);
      setText(name, job.filename || "(unnamed)");
      name.title = job.filename;
      const cancelled = isJobCancelled(job);
      const finished = !isJobActive(job);
      setText(badge, jobBadgeText(job.status, cancelled));
      badge.dataset.tone = statusTone(job.status, cancelled);
      // A finished job's step is where it ended; its percentage says nothing more.
      setText(label, cancelled ? "Cancelled by you" : job.status === "cancelling" ? "Stopping…" : job.current_step_label);
      percent.hidden = finished && job.status !== "completed";
      setText(percent, `${job.progress}%`);
      bar.set(job.progress, statusTone(job.status, cancelled));
      setText(age, `Uploaded ${formatAge(created, now)}`);
      age.dateTime = created.toISOString();
      age.title = formatDateTime(created);
      length.hidden = job.duration_seconds === null;
      setText(length, job.duration_seconds === null ? "" : `${formatLength(job.duration_seconds)} long`);
      link.dataset.status = job.status;
      const posterKey = job.status === "rendering" ? `${job.status}-${job.progress}` : job.status;
      if ((job.status === "rendering" || job.status === "completed" || job.status === "failed") && posterKey !== posterFor) {
        posterFor = posterKey;
        poster.src = jobPosterUrl(id, posterKey);
      }
      // The first line of a failure says what went wrong; the trace is for the job page.
      const firstLine = cancelled ? "" : (job.error_message?.split("\n", 1)[0] ?? "");
      error.hidden = !firstLine;
      setText(error, firstLine);
    },
  };
}
