#include "app/api/preview.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/db.h"
#include "app/pipeline/caption_words.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/render.h"
#include "app/utils/process.h"
#include "app/utils/read_file.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A preview costs one ffmpeg run; a page switching quickly between choices must not start a
// dozen of them at once beside the worker's own render.
std::mutex& _one_at_a_time() {
  static std::mutex m;
  return m;
}

void get_preview(const httplib::Request& req, httplib::Response& res) {
  std::optional<CropMode> crop_mode;
  std::optional<CaptionStyle> style;
  try {
    if (req.has_param("crop_mode")) crop_mode = crop_mode_from_text(req.get_param_value("crop_mode"));
  } catch (const std::invalid_argument&) {
    throw HttpError(422, "crop_mode must be one of blur_pad, center_crop, face_follow");
  }
  try {
    if (req.has_param("caption_style"))
      style = caption_style_from_text(req.get_param_value("caption_style"));
  } catch (const std::invalid_argument&) {
    throw HttpError(422, "caption_style must be one of karaoke, active_word, pop");
  }

  Session session;
  const auto job = session.get_job(req.matches[1].str());
  if (!job) throw HttpError(404, "Job not found");
  const auto clips = session.clips_of_job(job->id);
  if (clips.empty()) throw HttpError(409, "The job has no clips yet to preview");
  const Clip& clip = *clips.front();
  const auto edited = session.clip_words(clip.id);
  Transcript transcript;
  const fs::path work_dir = settings.work_dir / job->id;
  if (!edited) {
    try {
      transcript = transcript_from_json(read_file(work_dir / "transcript.json"));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "preview of job %s: no transcript (%s)\n", job->id.c_str(), e.what());
      throw HttpError(409, "The job has no transcript yet to preview its captions");
    }
  }
  const std::vector<Word> words = clip_caption_words(edited, transcript, clip.start_time, clip.end_time);
  // A moment with a caption on screen: the middle of the first word, else a second in.
  const double length = std::max(0.0, clip.end_time - clip.start_time);
  double at = words.empty() ? 1.0 : (words.front().start + words.front().end) / 2 - clip.start_time;
  at = std::clamp(at, 0.0, std::max(0.0, length - 0.05));

  const fs::path dir = work_dir / "previews";
  const std::string name = new_id();
  const fs::path ass = dir / (name + ".ass");
  const fs::path jpg = dir / (name + ".jpg");
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } cleanup{ass, jpg};
  std::lock_guard lock(_one_at_a_time());
  // A still made while a render of the same clip runs has failed now and then, for reasons the
  // tool's text in server.log should tell; a second try costs a fraction of a second.
  for (int attempt = 1;; ++attempt) {
    try {
      build_ass_subtitles(words, clip.start_time, clip.end_time, ass, 4,
                          job->censor.value_or(settings.censor_profanity),
                          style.value_or(job->caption_style.value_or(CaptionStyle::KARAOKE)));
      render_still(utf8_path(job->source_path), clip.start_time, at, crop_mode.value_or(job->crop_mode),
                   ass, jpg, work_dir);
      res.set_content(read_file(jpg), "image/jpeg");
      break;
    } catch (const FFmpegError& e) {
      std::fprintf(stderr, "preview of job %s failed (try %d): %s\n", job->id.c_str(), attempt,
                   e.what());
      if (attempt == 2) throw HttpError(409, "The preview could not be made from this video");
    }
  }
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

void register_preview_route(httplib::Server& server) {
  server.Get(R"(/api/jobs/([^/]+)/preview)", get_preview);
}

}  // namespace tarnwick
