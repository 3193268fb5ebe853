// The JSON views the API answers with. Members appear in the order the front end documents;
// enumerations show their text values and date-times their ISO form (to_iso).
// A job's source_path and a clip's date-times are never shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/job.h"

namespace tarnwick {

using JobRead = nlohmann::ordered_json;
using JobWithClips = nlohmann::ordered_json;
using ClipRead = nlohmann::ordered_json;

// id, filename, status, progress, current_step_label, error_message (or null),
// duration_seconds (or null), crop_mode, created_at, updated_at, then the upload's choices,
// each null when not chosen: max_clips, min_seconds, max_seconds, censor, caption_style.
JobRead job_read(const Job& job);

// JobRead followed by "clips": the ClipRead of each clip, in the order given (stored order).
JobWithClips job_with_clips(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips);

// id, job_id, start_time, end_time, title, reason, virality_score, transcript_text, status,
// output_path (a file-system path, or null).
ClipRead clip_read(const Clip& clip);

// The same views as compact JSON text (to_compact_json of the objects above, byte for byte),
// written without building the objects: what the query endpoints answer, since a job page
// asks again every second or two for as long as it is open.
std::string job_list_text(const std::vector<std::shared_ptr<Job>>& jobs);  // [JobRead, ...]
std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips);
std::string clip_read_text(const Clip& clip);

}  // namespace tarnwick
