// One job: where its processing stands, what went wrong if anything did, its choices and its
// clips (each part in job/), kept up to date by polling while anything is still running.

import { ApiError, api, isClipBusy, isJobActive, type JobWithClips } from "../api";
import { noteJobs } from "../notify";
import { h } from "../dom";
import { Poller } from "../poller";
import type { View } from "../view";
import { jobChoices } from "./job/choices";
import { jobClips } from "./job/clips";
import type { JobPageContext } from "./job/context";
import { jobHeader } from "./job/header";
import { jobProblem } from "./job/problem";
import { jobProgress } from "./job/progress";

export function jobView(jobId: string): View {
  let job: JobWithClips | null = null;
  /** Changes stored since the page opened; a poll read while one was stored is stale. */
  let edits = 0;
  const poller = new Poller(refresh);
  const ctx: JobPageContext = {
    jobId,
    job: () => job,
    show: (j) => {
      edits++;
      render((job = j));
    },
    edited: () => edits++,
    poller,
  };
  const header = jobHeader(ctx);
  const progress = jobProgress();
  const problem = jobProblem();
  const choices = jobChoices(ctx);
  const clips = jobClips(ctx);
  const el = h("div", { class: "page" }, h("a", { href: "#/", class: "back-link" }, "← All videos"), header.el, progress.el, problem.el, choices.el, clips.el);

  async function refresh(): Promise<boolean> {
    try {
      for (;;) {
        const seen = edits;
        const read = await api.getJob(jobId);
        if (edits === seen) {
          job = read;
          break;
        }
      }
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        header.showMissing();
        progress.el.hidden = true;
        problem.el.hidden = true;
        clips.el.hidden = true;
        return false;
      }
      throw err;
    }
    noteJobs([job]);
    render(job);
    return isJobActive(job) || job.clips.some(isClipBusy);
  }

  function render(j: JobWithClips): void {
    header.render(j);
    progress.render(j);
    problem.render(j);
    choices.render(j);
    clips.render(j);
  }

  poller.start();
  return { el, title: "Job · Tarnwick", focus: header.heading, dispose: () => poller.stop() };
}
