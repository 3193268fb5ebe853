// What went wrong with a job, if anything did: a summary, and the trace behind a disclosure.

import { isJobCancelled, type JobWithClips } from "../../api";
import { h, setText } from "../../dom";

export function jobProblem(): { el: HTMLElement; render(job: JobWithClips): void } {
  const title = h("p", { class: "alert-title" });
  const summary = h("p", { class: "alert-summary" });
  const trace = h("pre", { class: "alert-trace" });
  const details = h("details", null, h("summary", null, "Technical details"), trace);
  const el = h("section", { class: "alert", role: "alert", hidden: true, "data-testid": "job-error" }, title, summary, details);
  return {
    el,
    render(j) {
      const message = j.error_message?.trim() || (isJobCancelled(j) ? "Cancelled" : "");
      el.hidden = !message;
      if (!message) return;
      const [first, ...rest] = message.split("\n");
      const cancelled = isJobCancelled(j);
      setText(
        title,
        cancelled
          ? "Cancelled"
          : j.status === "failed"
            ? "Processing failed"
            : j.status === "completed"
              ? "Finished, but not everything worked"
              : "A problem came up",
      );
      el.dataset.tone = cancelled ? "off" : j.status === "failed" ? "bad" : "warn";
      el.setAttribute("role", cancelled ? "status" : "alert");
      setText(summary, cancelled ? "You cancelled processing. Retry carries on from the steps that were finished." : first);
      const traceText = rest.join("\n").trim();
      details.hidden = !traceText;
      setText(trace, traceText);
    },
  };
}
