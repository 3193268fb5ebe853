// A browser notification when a job finishes, for whoever left the tab. Permission is asked
// once, on the first upload; after a refusal (or a dismissed question) it is never asked again.

import { isJobActive, isJobCancelled, type JobRead } from "./api";

const ASKED_KEY = "tarnwick.notificationsAsked";

function supported(): boolean {
  return typeof window.Notification === "function";
}

/** Called when an upload starts: asks for permission the first time only. */
export function askForNotificationsOnce(): void {
  if (!supported() || Notification.permission !== "default") return;
  try {
    if (localStorage.getItem(ASKED_KEY)) return;
    localStorage.setItem(ASKED_KEY, "1");
  } catch {
    return; // without storage we could not keep the promise of asking only once
  }
  void Notification.requestPermission().catch(() => undefined);
}

/** Jobs seen running in this page, by id: only those can finish "while away". */
const running = new Set<string>();

/** Called with every fresh view of jobs; notifies for each that has just finished. */
export function noteJobs(jobs: Pick<JobRead, "id" | "status" | "filename" | "error_message">[]): void {
  for (const job of jobs) {
    if (isJobActive(job)) {
      running.add(job.id);
      continue;
    }
    if (!running.delete(job.id)) continue;
    if (!supported() || Notification.permission !== "granted" || isJobCancelled(job)) continue;
    const ok = job.status === "completed";
    try {
      const n = new Notification(ok ? "Your clips are ready" : "Processing failed", {
        body: ok ? `${job.filename}: the clips are cut and captioned.` : `${job.filename} could not be processed.`,
        tag: `tarnwick-job-${job.id}`,
      });
      n.onclick = () => {
        window.focus();
        location.hash = `#/jobs/${job.id}`;
        n.close();
      };
    } catch {
      // Some browsers only notify from a service worker; the page itself still shows the news.
    }
  }
}
