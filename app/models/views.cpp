#include "app/models/views.h"

namespace tarnwick {

using nlohmann::ordered_json;

namespace {

template <typename T>
ordered_json _or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

JobRead job_read(const Job& job) {
  ordered_json j;
  j["id"] = job.id;
  j["filename"] = job.filename;
  j["status"] = to_text(job.status);
  j["progress"] = job.progress;
  j["current_step_label"] = job.current_step_label;
  j["error_message"] = _or_null(job.error_message);
  j["duration_seconds"] = _or_null(job.duration_seconds);
  j["crop_mode"] = to_text(job.crop_mode);
  j["created_at"] = to_iso(job.created_at);
  j["updated_at"] = to_iso(job.updated_at);
  return j;
}

JobWithClips job_with_clips(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips) {
  ordered_json j = job_read(job);
  ordered_json list = ordered_json::array();
  for (const auto& c : clips) list.push_back(clip_read(*c));
  j["clips"] = std::move(list);
  return j;
}

ClipRead clip_read(const Clip& clip) {
  ordered_json j;
  j["id"] = clip.id;
  j["job_id"] = clip.job_id;
  j["start_time"] = clip.start_time;
  j["end_time"] = clip.end_time;
  j["title"] = clip.title;
  j["reason"] = clip.reason;
  j["virality_score"] = clip.virality_score;
  j["transcript_text"] = clip.transcript_text;
  j["status"] = to_text(clip.status);
  j["output_path"] = _or_null(clip.output_path);
  return j;
}

}  // namespace tarnwick
