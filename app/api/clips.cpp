#include "app/api/clips.h"

#include <httplib.h>

#include "app/api/http_util.h"
#include "app/db.h"
#include "app/models/views.h"
#include "app/utils/ffmpeg_utils.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"

namespace tarnwick {

namespace {

constexpr const char* CLIP_PATH = R"(/api/clips/([^/]+))";

void get_clip(const httplib::Request& req, httplib::Response& res) {
  Session session;
  auto clip = session.get_clip(req.matches[1].str());
  if (!clip) throw HttpError(404, "Clip not found");
  send_json_text(res, 200, clip_read_text(*clip));
}

// The trim edit: new times, back to pending, and a re-render queued. The body is checked
// before the clip is looked up, so a bad body is 422 whether or not the clip exists.
void edit_clip(const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json body = json_object_body(req);
  const double start_time = number_member(body, "start_time");
  const double end_time = number_member(body, "end_time");

  Session session;
  auto clip = session.get_clip(req.matches[1].str());
  if (!clip) throw HttpError(404, "Clip not found");
  if (end_time <= start_time) throw HttpError(400, "end_time must be after start_time");
  // Times outside the video were stored and rendered as a shorter (or empty) file than the
  // clip claimed. Before the job has probed its video only the start can be checked.
  const auto job = session.get_job(clip->job_id);
  const std::optional<double> length = job ? job->duration_seconds : std::nullopt;
  if (start_time < 0 || (length && end_time > *length)) {
    const std::string shown = length ? format_fixed(*length, 2) : "";
    throw HttpError(
        400, length
                 ? "The video is " + shown +
                       " seconds long: start_time must be at least 0 and end_time at most " + shown
                 : std::string("start_time must be at least 0"));
  }
  {
    // A render that is finishing compares its times with these under the same lock.
    std::lock_guard lock(clip_times_mutex());
    clip->start_time = start_time;
    clip->end_time = end_time;
    clip->status = ClipStatus::PENDING;
    session.add(clip);
    session.commit();
  }
  session.refresh(*clip);
  queue_rerender(clip->id);
  send_json(res, 200, clip_read(*clip));
}

}  // namespace

void register_clip_routes(httplib::Server& server) {
  server.Get(CLIP_PATH, get_clip);
  server.Patch(CLIP_PATH, edit_clip);
}

}  // namespace tarnwick
