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

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/db.h"
#include "app/speech/transcription.h"

namespace tarnwick {

// settings.work_dir / job_id, created with any missing parents.
std::filesystem::path _job_dir(const std::string& job_id);

// Sets fields of `job` through `set`, then commits and refreshes it, so each step is visible
// to the API at once.
void _update_job(Session& session, const std::shared_ptr<Job>& job,
                 const std::function<void(Job&)>& set);

// Renders `clip` (captions, vertical render, quack pass when censoring finds profanity) inside
// the caller's session. Never throws for a render problem: the outcome is the clip's status,
// and a failure also sets the job's error_message. A failing commit does propagate.
void _render_single_clip(Session& session, const std::shared_ptr<Job>& job,
                         const std::shared_ptr<Clip>& clip, const Transcript& transcript,
                         const std::filesystem::path& work_dir);

// The task queued by the trim endpoint. Ends quietly when the clip or its job is gone; throws
// (leaving the clip pending) when the job has no readable transcript cache.
void rerender_clip(const std::string& clip_id);

// The task queued by the upload endpoint. Ends quietly when the job is gone. On failure the job
// becomes FAILED with the message and diagnostic in error_message, and the failure is rethrown
// for the worker to log.
void process_video(const std::string& job_id);

}  // namespace tarnwick
