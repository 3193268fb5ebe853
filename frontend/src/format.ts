// How numbers, times and states read on screen.

import type { ClipStatus, JobStatus } from "./api";

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** Sizes in binary units with the labels people see in their file manager. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "–";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : value < 100 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 1) return "almost done";
  if (seconds < 60) return `${Math.ceil(seconds)} s left`;
  if (seconds < 3600) return `${Math.ceil(seconds / 60)} min left`;
  const h = Math.floor(seconds / 3600);
  return `${h} h ${Math.ceil((seconds - h * 3600) / 60)} min left`;
}

/** The back end writes naive UTC times, with up to six fraction digits. */
export function parseServerTime(text: string): Date {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:?\d\d)?$/.exec(text);
  if (!m) return new Date(text);
  const fraction = m[2] ? m[2].slice(0, 4) : "";
  return new Date(`${m[1]}${fraction}${m[3] ?? "Z"}`);
}

export function formatAge(then: Date, now: Date = new Date()): string {
  const seconds = Math.max(0, (now.getTime() - then.getTime()) / 1000);
  if (Number.isNaN(seconds)) return "";
  if (seconds < 45) return "just now";
  if (seconds < 90) return "1 min ago";
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)} h ago`;
  if (seconds < 2 * 86400) return "yesterday";
  if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)} days ago`;
  return then.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function formatDateTime(d: Date): string {
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/** A position in the source video: 1:02.5, or 1:02:03.4 past an hour. */
export function formatTimestamp(seconds: number): string {
  if (!Number.isFinite(seconds)) return "–";
  const sign = seconds < 0 ? "−" : "";
  const tenths = Math.round(Math.abs(seconds) * 10);
  const s = (tenths % 600) / 10;
  const totalMinutes = Math.floor(tenths / 600);
  const h = Math.floor(totalMinutes / 60);
  const m = totalMinutes % 60;
  const ss = s.toFixed(1).padStart(4, "0");
  return h > 0 ? `${sign}${h}:${String(m).padStart(2, "0")}:${ss}` : `${sign}${m}:${ss}`;
}

/** A length such as a clip's: "33.3 s", or "2 min 05 s" when long. */
export function formatLength(seconds: number): string {
  if (!Number.isFinite(seconds)) return "–";
  if (Math.abs(seconds) < 60) return `${seconds < 0 ? "−" : ""}${Math.abs(seconds).toFixed(1)} s`;
  const whole = Math.round(Math.abs(seconds));
  const sign = seconds < 0 ? "−" : "";
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  if (m < 60) return `${sign}${m} min ${String(s).padStart(2, "0")} s`;
  return `${sign}${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
}

export const JOB_STATUS_TEXT: Record<JobStatus, string> = {
  pending: "Queued",
  extracting_audio: "Extracting audio",
  transcribing: "Transcribing",
  finding_highlights: "Finding highlights",
  rendering: "Rendering",
  completed: "Completed",
  failed: "Failed",
  cancelling: "Cancelling",
  cancelled: "Cancelled",
};

/**
 * A job's status in one word. The steps in between all read "Processing": the step label
 * beside it already names the step ("Queued", "Transcribing", ...) in the back end's words.
 */
export function jobBadgeText(status: JobStatus, cancelled = false): string {
  if (cancelled) return "Cancelled";
  if (status === "pending") return "Waiting";
  if (status === "completed" || status === "failed" || status === "cancelling" || status === "cancelled") return JOB_STATUS_TEXT[status];
  return "Processing";
}

export const CLIP_STATUS_TEXT: Record<ClipStatus, string> = {
  pending: "Waiting to render",
  rendering: "Rendering",
  completed: "Ready",
  failed: "Render failed",
};

/** Badge tone for a status: busy, done, bad, waiting, or off (cancelled by the user). */
export function statusTone(status: JobStatus | ClipStatus, cancelled = false): "busy" | "done" | "bad" | "waiting" | "off" {
  if (cancelled || status === "cancelled" || status === "cancelling") return "off";
  if (status === "completed") return "done";
  if (status === "failed") return "bad";
  if (status === "pending") return "waiting";
  return "busy";
}
