// The JSON views the API answers with. Members appear in the order the front end documents;
// enumerations show their text values and date-times their ISO form (to_iso).
// A job's source_path and a clip's date-times are never shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/models/job.h"
#include "app/utils/json_text.h"

namespace tarnwick {

// The views are written as compact JSON text straight from the records, without building JSON
// objects: a job page asks again every second or two for as long as it is open. Numbers are in
// their shortest round-trip form and invalid UTF-8 becomes U+FFFD (app/utils/json_text.h).
//
// A job: id, filename, status, progress, current_step_label, error_message (or null),
// duration_seconds (or null), crop_mode, created_at, updated_at, then the upload's choices,
// each null when not chosen: max_clips, min_seconds, max_seconds, censor, caption_style; then
// whisper_model, speech_engine, speech_model and speech_notice, each null when unknown.
// A clip: id, job_id, start_time, end_time, title, reason, virality_score, transcript_text,
// status, output_path (a file-system path, or null).

// [job, ...]
std::string job_list_text(const std::vector<std::shared_ptr<Job>>& jobs);
// The job followed by "clips": each clip, in the order given (stored order); then the members
// `more` writes, when given (the job page's estimate).
std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips,
                                const std::function<void(JsonObjectWriter&)>& more = {});
std::string clip_read_text(const Clip& clip);

}  // namespace tarnwick
