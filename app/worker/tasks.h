// The background tasks: process_video drives a job through the pipeline's steps (the table in
// job_lifecycle); rerender_clip renders one clip again from the job's cached transcript. Both run
// on the worker thread only and report every status change to job_lifecycle.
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
#include <string>

#include "app/db.h"
#include "app/models/transcript.h"

namespace tarnwick {

// The step label while a job waits for the Whisper model to download, and the label with its
// progress: "Downloading the speech model: 120 of 464 MB" (MB of a million bytes).
inline constexpr const char* MODEL_DOWNLOAD_LABEL = "Downloading the speech model";
std::string model_download_label(std::uint64_t done, std::uint64_t total);

// The job's work folder with its stage caches, settings.work_dir / job_id, created with any
// missing parents. Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path job_work_dir(const std::string& job_id);

// The task queued for a clip's new revision (rerender_clip). Ends quietly when the clip or its
// job is gone, or when the clip was rendered at its revision meanwhile. A missing
// transcript cache is made again (from audio.wav, itself made again from the upload); when that
// cannot be done the clip becomes FAILED with the reason in the job's error_message, and the
// failure is rethrown for the worker to log.
void rerender_clip(const std::string& clip_id);

// The task that processes a whole video (process_video), queued by job_lifecycle. Ends quietly
// when the job is gone or was cancelled while it waited. On failure the job
// becomes FAILED with the message and diagnostic in error_message (stored through a fresh
// session, retried), and the failure is rethrown for the worker to log. A job found in
// FINDING_HIGHLIGHTS or RENDERING with clips is being resumed: its clips are rendered, not made
// again.
void process_video(const std::string& job_id);

}  // namespace tarnwick
