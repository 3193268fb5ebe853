import type { JobWithClips } from "../../api";
import type { Poller } from "../../poller";

/** What the parts of a job's page share: the job as last read, and the page's polling. */
export interface JobPageContext {
  jobId: string;
  /** The job as last read; null before the first answer. */
  job(): JobWithClips | null;
  /** Keeps and shows a job the server answered a change with. */
  show(job: JobWithClips): void;
  /**
   * Says that a change was stored (the page shows the server's answer to it): a poll that was
   * under way may have been read before it, and is read again rather than shown.
   */
  edited(): void;
  poller: Poller;
}
