// The background tasks: process_video drives a job through the pipeline; rerender_clip renders
// one trimmed clip again from the job's cached transcript. Both run on the worker thread only.
//
// A job's work directory work/<job id>/ holds the stage caches, each reused when present:
//   audio.wav        the extracted sound
//   energy.json      the loudness spikes
//   transcript.json  the transcript
// plus highlights.json (always rewritten) and each clip's <clip id>.ass caption file.
// Invariant: a cache file exists under its final name only when complete (see atomic_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/db.h"
#include "app/speech/transcription.h"

namespace tarnwick {

// The step label while a job waits for the Whisper model to download, and the label with its
// progress: "Downloading the speech model: 120 of 464 MB" (MB of a million bytes).
inline constexpr const char* MODEL_DOWNLOAD_LABEL = "Downloading the speech model";
std::string model_download_label(std::uint64_t done, std::uint64_t total);

// settings.work_dir / job_id, created with any missing parents.
std::filesystem::path _job_dir(const std::string& job_id);

// Sets fields of `job` through `set`, then commits and refreshes it, so each step is visible
// to the API at once.
void _update_job(Session& session, const std::shared_ptr<Job>& job,
                 const std::function<void(Job&)>& set);

// Renders `clip` (captions, vertical render, quack pass when censoring finds profanity, a check
// of the result) inside the caller's session, then publishes outputs/<clip id>.mp4 in one step.
// Never throws for a render problem: the outcome is the clip's status, and a failure also sets
// the job's error_message; the previous file stays. When the clip was trimmed meanwhile nothing
// is published and the clip stays pending for the render its trim queued. A commit that fails
// even after retries propagates.
void _render_single_clip(Session& session, const std::shared_ptr<Job>& job,
                         const std::shared_ptr<Clip>& clip, const Transcript& transcript,
                         const std::filesystem::path& work_dir);

// Held while a clip's times change (the trim endpoint) and while a render compares the stored
// times with the ones it rendered, publishes its file and stores the outcome: so a clip never
// reads completed for a file of other times.
std::mutex& clip_times_mutex();

// Queues rerender_clip(clip_id) unless one is already waiting: it renders the times stored when
// it starts, so fifty quick trims cost one render, not fifty.
void queue_rerender(const std::string& clip_id);

// For start-up, before the worker runs: queues again, oldest first, every job left in a middle
// status (process_video resumes it from its caches and renders the clips it had stored) and
// every clip of a finished job left pending or rendering. Returns how many tasks were queued.
size_t resume_interrupted_work();

// The task queued by the trim endpoint. Ends quietly when the clip or its job is gone. A missing
// transcript cache is made again (from audio.wav, itself made again from the upload); when that
// cannot be done the clip becomes FAILED with the reason in the job's error_message, and the
// failure is rethrown for the worker to log.
void rerender_clip(const std::string& clip_id);

// The task queued by the upload endpoint. Ends quietly when the job is gone. On failure the job
// becomes FAILED with the message and diagnostic in error_message (stored through a fresh
// session, retried), and the failure is rethrown for the worker to log. A job found in
// FINDING_HIGHLIGHTS or RENDERING with clips is being resumed: its clips are rendered, not made
// again.
void process_video(const std::string& job_id);

}  // namespace tarnwick
