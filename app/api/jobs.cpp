#include "app/api/jobs.h"

#include <httplib.h>

#include "app/api/http_util.h"
#include "app/db.h"
#include "app/models/views.h"

namespace tarnwick {

namespace {

void list_jobs(const httplib::Request&, httplib::Response& res) {
  Session session;
  send_json_text(res, 200, job_list_text(session.jobs_newest_first()));
}

void get_job(const httplib::Request& req, httplib::Response& res) {
  Session session;
  const std::string id = req.matches[1].str();
  auto job = session.get_job(id);
  if (!job) throw HttpError(404, "Job not found");
  send_json_text(res, 200, job_with_clips_text(*job, session.clips_of_job(id)));
}

}  // namespace

void register_job_routes(httplib::Server& server) {
  server.Get("/api/jobs", list_jobs);
  server.Get(R"(/api/jobs/([^/]+))", get_job);
}

}  // namespace tarnwick
