#include "app/models/views.h"

#include "app/utils/json_compact.h"

namespace tarnwick {

namespace {

// Writers of the text forms; each member is written as `,"name":value` (first without comma).
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() = default;
  ObjectWriter& text(const char* name, std::string_view v) {
    key(name);
    append_json_string(out_, v);
    return *this;
  }
  ObjectWriter& text_or_null(const char* name, const std::optional<std::string>& v) {
    key(name);
    if (v)
      append_json_string(out_, *v);
    else
      out_ += "null";
    return *this;
  }
  ObjectWriter& number(const char* name, double v) {
    key(name);
    append_json_number(out_, v);
    return *this;
  }
  ObjectWriter& number_or_null(const char* name, const std::optional<double>& v) {
    key(name);
    if (v)
      append_json_number(out_, *v);
    else
      out_ += "null";
    return *this;
  }
  ObjectWriter& integer(const char* name, long long v) {
    key(name);
    append_json_integer(out_, v);
    return *this;
  }
  // The caller writes the value itself, right after.
  void key(const char* name) {
    out_.append(first_ ? "\"" : ",\"");
    first_ = false;
    out_.append(name);
    out_.append("\":");
  }
  void close() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void _job_members(ObjectWriter& w, const Job& job) {
  w.text("id", job.id)
      .text("filename", job.filename)
      .text("status", to_text(job.status))
      .integer("progress", job.progress)
      .text("current_step_label", job.current_step_label)
      .text_or_null("error_message", job.error_message)
      .number_or_null("duration_seconds", job.duration_seconds)
      .text("crop_mode", to_text(job.crop_mode))
      .text("created_at", to_iso(job.created_at))
      .text("updated_at", to_iso(job.updated_at));
  w.key("max_clips");
  if (job.max_clips)
    append_json_integer(w.out(), *job.max_clips);
  else
    w.out() += "null";
  w.number_or_null("min_seconds", job.min_seconds).number_or_null("max_seconds", job.max_seconds);
  w.key("censor");
  w.out() += job.censor ? (*job.censor ? "true" : "false") : "null";
  w.text_or_null("caption_style", job.caption_style
                                      ? std::optional<std::string>(to_text(*job.caption_style))
                                      : std::nullopt);
  w.text_or_null("whisper_model", job.whisper_model)
      .text_or_null("speech_engine", job.speech_engine)
      .text_or_null("speech_model", job.speech_model)
      .text_or_null("speech_notice", job.speech_notice);
}

void _append_clip(std::string& out, const Clip& clip) {
  ObjectWriter w(out);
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
    ObjectWriter w(out);
    _job_members(w, *jobs[i]);
    w.close();
  }
  out += ']';
  return out;
}

std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips) {
  std::string out;
  out.reserve(512 + clips.size() * 1024);
  ObjectWriter w(out);
  _job_members(w, job);
  w.key("clips");
  out += '[';
  for (size_t i = 0; i < clips.size(); ++i) {
    if (i) out += ',';
    _append_clip(out, *clips[i]);
  }
  out += ']';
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
