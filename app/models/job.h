// The job and clip records and their enumerations.
//
// Every change of a job's or clip's status goes through app/worker/job_lifecycle, which also
// holds the table of steps (status, label, progress range) that processing goes through:
//   PENDING            made by the upload endpoint, or a retry; nothing has run yet
//   EXTRACTING_AUDIO   processing started: probing, audio.wav, energy.json
//   TRANSCRIBING       transcript.json is being made
//   FINDING_HIGHLIGHTS the highlight service is asked; clips are created
//   RENDERING          clips are rendered one by one
//   COMPLETED          every clip was tried; failed clips leave error_message set
//   FAILED             a step failed; error_message holds why, progress/label stay where it stopped
//   CANCELLING         the user cancelled while a task of the job ran; it is being stopped
//   CANCELLED          stopped by the user (error_message "Cancelled"); a retry takes it up again
// A job whose process ends mid-way keeps its status until the next start, which queues every
// job in PENDING..RENDERING again and settles CANCELLING as CANCELLED.
//
// Clip lifecycle: PENDING (made, trimmed, words or the job's choices changed) -> RENDERING ->
// COMPLETED or FAILED. `revision` counts the changes that need a new render; COMPLETED means
// outputs/<clip id>.mp4 holds a checked render of the clip's current revision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

enum class JobStatus {
  PENDING,
  EXTRACTING_AUDIO,
  TRANSCRIBING,
  FINDING_HIGHLIGHTS,
  RENDERING,
  COMPLETED,
  FAILED,
  CANCELLING,
  CANCELLED,
};
enum class ClipStatus { PENDING, RENDERING, COMPLETED, FAILED };
enum class CropMode { CENTER_CROP, BLUR_PAD, FACE_FOLLOW };
// How captions look: KARAOKE lights words up in turn, ACTIVE_WORD colours and enlarges only the
// word being spoken, POP shows one to three bold words at a time mid-frame.
enum class CaptionStyle { KARAOKE, ACTIVE_WORD, POP };

// Text values ("extracting_audio", "blur_pad", ...), which the API shows and the store keeps.
std::string_view to_text(JobStatus s);
std::string_view to_text(ClipStatus s);
std::string_view to_text(CropMode m);
std::string_view to_text(CaptionStyle s);
// Inverse of to_text; throws std::invalid_argument for an unknown text.
JobStatus job_status_from_text(std::string_view t);
ClipStatus clip_status_from_text(std::string_view t);
CropMode crop_mode_from_text(std::string_view t);
CaptionStyle caption_style_from_text(std::string_view t);

// Naive UTC with microseconds.
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
DateTime utc_now();
// "2026-12-15T04:51:34" or "2026-12-15T04:51:34.123456" (microseconds only when not zero).
std::string to_iso(DateTime t);

// A new version-4 UUID in canonical lower-case text.
std::string new_id();

struct Job {
  std::string id = new_id();
  std::string filename;
  std::string source_path;
  JobStatus status = JobStatus::PENDING;
  long long progress = 0;
  std::string current_step_label = "Queued";
  std::optional<std::string> error_message;
  std::optional<double> duration_seconds;
  CropMode crop_mode = CropMode::BLUR_PAD;
  DateTime created_at = utc_now();
  DateTime updated_at = utc_now();
  // The creator's choices at upload; empty means the server's settings (and KARAOKE). Jobs
  // stored before these existed read back empty.
  std::optional<long long> max_clips;
  std::optional<double> min_seconds;
  std::optional<double> max_seconds;
  std::optional<bool> censor;
  std::optional<CaptionStyle> caption_style;
  // The Whisper model chosen at upload (a size name such as "small"); empty: the setting.
  std::optional<std::string> whisper_model;
  // What the speech was heard with ("whisper" or "pocketsphinx", and the model), and, when it
  // is not what the user would expect (the Whisper model could not be had), why, in plain words.
  std::optional<std::string> speech_engine;
  std::optional<std::string> speech_model;
  std::optional<std::string> speech_notice;
};

struct Clip {
  std::string id = new_id();
  std::string job_id;
  double start_time = 0.0;
  double end_time = 0.0;
  std::string title;
  std::string reason;
  long long virality_score = 0;
  std::string transcript_text;
  ClipStatus status = ClipStatus::PENDING;
  std::optional<std::string> output_path;
  DateTime created_at = utc_now();
  DateTime updated_at = utc_now();
  // Bumped by every change a new render must show (times, words, the job's choices); a render
  // completes the clip only when it rendered the revision still stored.
  long long revision = 0;
};

}  // namespace tarnwick
