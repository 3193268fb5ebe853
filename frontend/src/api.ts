// Typed calls to the Tarnwick back end. Served by the back end, the page talks to its own
// origin; under Vite's development server it talks to the back end on its fixed port.

export const API_BASE = import.meta.env.DEV ? "http://127.0.0.1:8000" : "";

export type JobStatus =
  | "pending"
  | "extracting_audio"
  | "transcribing"
  | "finding_highlights"
  | "rendering"
  | "completed"
  | "failed"
  | "cancelling"
  | "cancelled";

export type ClipStatus = "pending" | "rendering" | "completed" | "failed";

export interface JobRead {
  id: string;
  filename: string;
  status: JobStatus;
  progress: number;
  current_step_label: string;
  error_message: string | null;
  duration_seconds: number | null;
  crop_mode: CropMode;
  created_at: string;
  updated_at: string;
  /** The creator's choices at upload; null where the server's settings apply. */
  max_clips: number | null;
  min_seconds: number | null;
  max_seconds: number | null;
  censor: boolean | null;
  caption_style: CaptionStyle | null;
  /** The Whisper size chosen at upload, and what the speech was heard with (null until then). */
  whisper_model?: string | null;
  speech_engine?: string | null;
  speech_model?: string | null;
  speech_notice?: string | null;
}

export type CropMode = "blur_pad" | "center_crop" | "face_follow";
export type CaptionStyle = "karaoke" | "active_word" | "pop";
/** A change of the choices that can be made after upload: each clip is rendered again. */
export interface StyleChange {
  crop_mode?: CropMode;
  caption_style?: CaptionStyle;
}

export interface ClipRead {
  id: string;
  job_id: string;
  start_time: number;
  end_time: number;
  title: string;
  reason: string;
  virality_score: number;
  transcript_text: string;
  status: ClipStatus;
  output_path: string | null;
}

export interface JobWithClips extends JobRead {
  clips: ClipRead[];
  /** While the job runs: seconds left by this machine's measured speed; null when unknown. */
  estimated_seconds_left?: number | null;
}

/** One caption word: absolute times in the source video, as the captions use them. */
export interface CaptionWord {
  start: number;
  end: number;
  text: string;
}

export interface ClipWords {
  clip_id: string;
  edited: boolean;
  words: CaptionWord[];
}

/** A refusal or failure, with the text to show the user. `status` is 0 when nothing answered. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

/** What to tell the user about a failed call: the server's explanation, or the error itself. */
export function errorText(err: unknown): string {
  return err instanceof ApiError ? err.message : String(err);
}

/** The text a cancel stored before cancelled jobs had a status of their own. */
export const CANCELLED_MESSAGE = "Cancelled";

export function isJobActive(job: Pick<JobRead, "status">): boolean {
  return job.status !== "completed" && job.status !== "failed" && job.status !== "cancelled";
}

/** Cancelled by the user: its own status, or (stored by older versions) a failure saying so. */
export function isJobCancelled(job: Pick<JobRead, "status" | "error_message">): boolean {
  return job.status === "cancelled" || (job.status === "failed" && job.error_message?.trim() === CANCELLED_MESSAGE);
}

/** The label a job gets when it failed reading its file: not a video, so a retry cannot help. */
export const PROBE_FAILED_LABEL = "Failed while probing the source video";

export function isClipBusy(clip: Pick<ClipRead, "status">): boolean {
  return clip.status === "pending" || clip.status === "rendering";
}

/** Where a clip's render is fetched; `version` defeats the browser cache after a re-render. */
export function clipVideoUrl(clipId: string, version: string | number): string {
  return `${API_BASE}/outputs/${encodeURIComponent(clipId)}.mp4?v=${encodeURIComponent(String(version))}`;
}

/** A clip's file as a download, under the name the server gives it (as in the clips' zip). */
export function clipDownloadUrl(clipId: string): string {
  return `${API_BASE}/api/clips/${encodeURIComponent(clipId)}/download`;
}

/** The poster frame written with each render. */
export function clipPosterUrl(clipId: string, version: string | number): string {
  return `${API_BASE}/outputs/${encodeURIComponent(clipId)}.jpg?v=${encodeURIComponent(String(version))}`;
}

/** The poster of a job's first clip, for the job list. */
export function jobPosterUrl(jobId: string, version: string | number): string {
  return `${API_BASE}/api/jobs/${encodeURIComponent(jobId)}/poster?v=${encodeURIComponent(String(version))}`;
}

/** A still of the job's first clip in a framing and caption style, rendered by the server. */
export function jobPreviewUrl(jobId: string, crop_mode: CropMode, caption_style: CaptionStyle, version: string | number = ""): string {
  const q = new URLSearchParams({ crop_mode, caption_style, v: String(version) });
  return `${API_BASE}/api/jobs/${encodeURIComponent(jobId)}/preview?${q}`;
}

/** Every clip of a job that has a file in one zip, named by title; older cuts say so. */
export function clipsZipUrl(jobId: string): string {
  return `${API_BASE}/api/jobs/${encodeURIComponent(jobId)}/clips.zip`;
}

/** The server's words for some refusals, and what a person reads instead. */
const PLAIN_WORDS: [RegExp, string][] = [
  [/^Field 'title' must be 1 to 200 characters long$/, "Give the clip a title of at most 200 characters."],
  [/^end_time must be after start_time$/, "The end must come after the start."],
  [/^start_time must be at least 0$/, "The start cannot be before the beginning of the video."],
  [/^The video is ([\d.]+) seconds long: start_time must be at least 0 and end_time at most [\d.]+$/, "The video is $1 seconds long: keep the start and end inside it."],
  [/^Only a queued or running job can be cancelled$/, "This video is no longer being processed, so there is nothing to cancel."],
  [/^Only a failed or cancelled job can be retried$/, "Only a video that failed or was cancelled can be tried again."],
  [/^The job is still stopping; try again in a moment$/, "The video is still stopping. Try again in a moment."],
  [/^The clip's job has no transcript yet$/, "The words are not ready yet: the video is still being transcribed."],
  [/^Job not found$/, "This video is no longer in Tarnwick."],
  [/^Clip not found$/, "This clip is no longer in Tarnwick."],
  [/^word (\d+) \("(.*)"\): /, "Word $1 (“$2”): "],
];

/** A server refusal in words for people; texts without a plainer form pass unchanged. */
export function plainWords(detail: string): string {
  for (const [pattern, text] of PLAIN_WORDS) if (pattern.test(detail)) return detail.replace(pattern, text);
  return detail;
}

/** Turns an error body into one readable sentence: {"detail": "..."} or a validation list. */
function describeDetail(body: unknown, status: number): string {
  const detail = (body as { detail?: unknown } | null)?.detail;
  if (typeof detail === "string" && detail.trim() !== "") return plainWords(detail);
  if (Array.isArray(detail)) {
    const parts = detail
      .map((d) => (typeof d === "string" ? d : typeof d?.msg === "string" ? d.msg : ""))
      .filter(Boolean);
    if (parts.length) return parts.join("; ");
  }
  if (detail && typeof detail === "object") return JSON.stringify(detail);
  if (status === 413) return "The file is too large for this server.";
  if (status >= 500) return `The server ran into a problem (HTTP ${status}).`;
  return `The request was refused (HTTP ${status}).`;
}

function parseJson(text: string): unknown {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch(API_BASE + path, {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
  } catch {
    throw new ApiError("Tarnwick is not reachable. Is it still running?", 0);
  }
  const parsed = parseJson(await response.text());
  if (!response.ok) throw new ApiError(describeDetail(parsed, response.status), response.status);
  return parsed as T;
}

export const api = {
  listJobs: () => request<JobRead[]>("GET", "/api/jobs"),
  getJob: (id: string) => request<JobWithClips>("GET", `/api/jobs/${encodeURIComponent(id)}`),
  getClip: (id: string) => request<ClipRead>("GET", `/api/clips/${encodeURIComponent(id)}`),
  trimClip: (id: string, start_time: number, end_time: number) =>
    request<ClipRead>("PATCH", `/api/clips/${encodeURIComponent(id)}`, { start_time, end_time }),
  /** A new framing and/or caption style; the job's clips are rendered again. */
  editJob: (id: string, choices: StyleChange) =>
    request<JobWithClips>("PATCH", `/api/jobs/${encodeURIComponent(id)}`, choices),
  renameClip: (id: string, title: string) =>
    request<ClipRead>("PATCH", `/api/clips/${encodeURIComponent(id)}`, { title }),
  getWords: (id: string) => request<ClipWords>("GET", `/api/clips/${encodeURIComponent(id)}/words`),
  putWords: (id: string, words: CaptionWord[]) =>
    request<ClipWords>("PUT", `/api/clips/${encodeURIComponent(id)}/words`, { words }),
  renameJob: (id: string, name: string) =>
    request<JobWithClips>("PUT", `/api/jobs/${encodeURIComponent(id)}/name`, { name }),
  deleteJob: (id: string) => request<null>("DELETE", `/api/jobs/${encodeURIComponent(id)}`),
  cancelJob: (id: string) => request<JobWithClips>("POST", `/api/jobs/${encodeURIComponent(id)}/cancel`),
  retryJob: (id: string) => request<JobWithClips>("POST", `/api/jobs/${encodeURIComponent(id)}/retry`),
  shutdown: () => request<{ status: string }>("POST", "/api/shutdown"),
};

export interface UploadProgress {
  loaded: number;
  total: number;
}

export interface UploadResult {
  jobId: string;
  /** True when other work runs first: the job waits its turn. */
  queued: boolean;
}

export interface UploadHandle {
  done: Promise<UploadResult>;
  cancel(): void;
}

/**
 * Sends one file as the multipart field "file", after the optional choice fields. XMLHttpRequest
 * rather than fetch because only it reports upload progress. `done` gives the new job id and
 * whether it waits behind other work, or fails with an ApiError carrying the
 * server's explanation; after cancel() it fails with an AbortError.
 */
export function uploadVideo(
  file: File,
  onProgress: (p: UploadProgress) => void,
  fields: Record<string, string> = {},
): UploadHandle {
  const xhr = new XMLHttpRequest();
  const done = new Promise<UploadResult>((resolve, reject) => {
    xhr.open("POST", `${API_BASE}/api/uploads`);
    xhr.responseType = "text";
    xhr.upload.onprogress = (e) => onProgress({ loaded: e.loaded, total: e.lengthComputable ? e.total : file.size });
    xhr.onload = () => {
      const body = parseJson(xhr.responseText);
      const answer = body as { job_id?: unknown; queued?: unknown } | null;
      const jobId = answer?.job_id;
      if (xhr.status >= 200 && xhr.status < 300 && typeof jobId === "string") resolve({ jobId, queued: answer?.queued === true });
      else reject(new ApiError(describeDetail(body, xhr.status), xhr.status));
    };
    xhr.onerror = () =>
      reject(new ApiError("The upload was interrupted: Tarnwick closed the connection or is not running.", 0));
    xhr.onabort = () => reject(new DOMException("Upload cancelled", "AbortError"));
    const form = new FormData();
    for (const [name, value] of Object.entries(fields)) form.append(name, value);
    form.append("file", file, file.name);
    xhr.send(form);
  });
  return { done, cancel: () => xhr.abort() };
}
