/*
 * Renames a job: the PUT handler takes the name from the JSON body, has checked_job_name trim and
 * check it, and only then stores it through change_job_choices, so a refused name changes nothing.
 * The answer is built in a session opened after the change.
 */
#include "app/api/job_name.h"

#include <httplib.h>

#include "app/api/http_util.h"
#include "app/db.h"
#include "app/models/views.h"
#include "app/utils/utf8.h"
#include "app/worker/job_lifecycle.h"

namespace tarnwick {

namespace {

constexpr size_t MAX_NAME_CHARS = 200;

void put_job_name(const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json body = json_object_body(req);
  if (!body.contains("name") || !body["name"].is_string())
    throw HttpError(422, "Field 'name' must be a string");
  const std::string name = checked_job_name(body["name"].get<std::string>());
  // Through the lifecycle's lock: a whole-record write beside a cancel or a step would put
  // back the status it read.
  const auto job = change_job_choices(req.matches[1].str(), [&](Job& j) {
    j.filename = name;
    j.updated_at = utc_now();
  });
  Session session;
  send_json_text(res, 200, job_with_clips_text(*job, session.clips_of_job(job->id)));
}

}  // namespace

std::string checked_job_name(const std::string& raw) {
  // Trimming comes before the empty test, so a name of nothing but spaces is refused as well.
  const std::string name = valid_utf8(strip_whitespace(raw));
  if (name.empty()) throw HttpError(422, "Give the video a name");
  size_t chars = 0;
  // The loop has no step of its own: utf8_next_code_point moves pos on. This counts code points,
  // not bytes, so "é" takes two bytes but one of the 200.
  for (size_t pos = 0; pos < name.size();) {
    const char32_t c = utf8_next_code_point(name, pos);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
      throw HttpError(422, "A name cannot hold line breaks or other control characters");
    ++chars;
  }
  if (chars > MAX_NAME_CHARS) throw HttpError(422, "A name can be at most 200 characters long");
  return name;
}

void register_job_name_route(httplib::Server& server) {
  server.Put(R"(/api/jobs/([^/]+)/name)", put_job_name);
}

}  // namespace tarnwick
