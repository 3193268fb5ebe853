// Where a running job's processing stands: its step, percentage and the time left.

import { isJobActive, type JobWithClips } from "../../api";
import { h, progressBar, setText } from "../../dom";
import { formatLength } from "../../format";

export function jobProgress(): { el: HTMLElement; render(job: JobWithClips): void } {
  const bar = progressBar("Processing progress");
  const stepLabel = h("span", { class: "step-label", "data-testid": "job-step" });
  const percent = h("span", { class: "job-percent" });
  const timeLeft = h("span", { class: "time-left muted", "data-testid": "time-left" });
  const el = h(
    "section",
    { class: "card progress-card", hidden: true, "aria-label": "Processing" },
    h("div", { class: "progress-head" }, stepLabel, h("span", null, timeLeft, " ", percent)),
    bar.el,
    h("p", { class: "progress-note muted" }, "Processing goes on if you leave this page or close the browser."),
  );
  return {
    el,
    render(j) {
      const active = isJobActive(j);
      el.hidden = !active;
      setText(stepLabel, j.status === "cancelling" ? "Stopping…" : j.current_step_label);
      setText(percent, `${j.progress}%`);
      const left = j.estimated_seconds_left;
      setText(timeLeft, active && typeof left === "number" ? `about ${formatLength(Math.max(1, left))} left ·` : "");
      bar.set(j.progress, "busy");
    },
  };
}
