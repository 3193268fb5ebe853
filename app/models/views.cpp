#include "app/models/views.h"

#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

void _job_members(JsonObjectWriter& w, const Job& job) {
  w.text("id", job.id)
      .text("filename", job.filename)
      .text("status", to_text(job.status))
      .integer("progress", job.progress)
      .text("current_step_label", job.current_step_label)
      .text_or_null("error_message", job.error_message)
      .number_or_null("duration_seconds", job.duration_seconds)
      .text("crop_mode", to_text(job.crop_mode))
      .text("created_at", to_iso(job.created_at))
      .text("updated_at", to_iso(job.updated_at))
      .integer_or_null("max_clips", job.max_clips)
      .number_or_null("min_seconds", job.min_seconds)
      .number_or_null("max_seconds", job.max_seconds)
      .boolean_or_null("censor", job.censor)
      .text_or_null("caption_style",
                    job.caption_style ? std::optional<std::string>(to_text(*job.caption_style))
                                      : std::nullopt)
      .text_or_null("whisper_model", job.whisper_model)
      .text_or_null("speech_engine", job.speech_engine)
      .text_or_null("speech_model", job.speech_model)
      .text_or_null("speech_notice", job.speech_notice);
}

void _append_clip(std::string& out, const Clip& clip) {
  JsonObjectWriter w(out);
  w.text("id", clip.id)
      .text("job_id", clip.job_id)
      .number("start_time", clip.start_time)
      .number("end_time", clip.end_time)
      .text("title", clip.title)
      .text("reason", clip.reason)
      .integer("virality_score", clip.virality_score)
      .text("transcript_text", clip.transcript_text)
      .text("status", to_text(clip.status))
      .text_or_null("output_path", clip.output_path);
  w.close();
}

}  // namespace

std::string job_list_text(const std::vector<std::shared_ptr<Job>>& jobs) {
  std::string out = "[";
  out.reserve(jobs.size() * 400 + 2);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i) out += ',';
    JsonObjectWriter w(out);
    _job_members(w, *jobs[i]);
    w.close();
  }
  out += ']';
  return out;
}

std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips,
                                const std::function<void(JsonObjectWriter&)>& more) {
  std::string out;
  out.reserve(512 + clips.size() * 1024);
  JsonObjectWriter w(out);
  _job_members(w, job);
  w.key("clips");
  out += '[';
  for (size_t i = 0; i < clips.size(); ++i) {
    if (i) out += ',';
    _append_clip(out, *clips[i]);
  }
  out += ']';
  if (more) more(w);
  w.close();
  return out;
}

std::string clip_read_text(const Clip& clip) {
  std::string out;
  out.reserve(1024);
  _append_clip(out, clip);
  return out;
}

}  // namespace tarnwick
