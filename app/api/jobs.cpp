#include "app/api/jobs.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "app/api/http_util.h"
#include "app/api/job_choices.h"
#include "app/config.h"
#include "app/db.h"
#include "app/models/views.h"
#include "app/speech/hub_download.h"
#include "app/utils/read_file.h"
#include "app/utils/utf8.h"
#include "app/utils/zip_stream.h"
#include "app/worker/job_lifecycle.h"
#include "app/worker/tasks.h"
#include "app/worker/time_left.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Answers of GET /api/jobs/<id>, kept while nothing is committed. An open job page asks
// again every second or two; between two commits the answer cannot change, and SQLite's
// file locking under dozens of concurrent readers made the slowest requests many times
// slower than the rest.
class JobAnswers {
 public:
  std::shared_ptr<const std::string> find(const std::string& id, const StoreStamp& now) {
    std::shared_lock lock(mutex_);
    if (!(stamp_ == now)) return nullptr;
    auto it = answers_.find(id);
    return it == answers_.end() ? nullptr : it->second;
  }

  // `read_at`: the stamp taken before the answer was read from the store.
  void keep(const std::string& id, const StoreStamp& read_at, std::shared_ptr<const std::string> answer) {
    std::unique_lock lock(mutex_);
    if (!(stamp_ == read_at)) {
      answers_.clear();
      stamp_ = read_at;
    }
    if (answers_.size() >= MAX_ANSWERS) answers_.clear();
    answers_[id] = std::move(answer);
  }

 private:
  static constexpr size_t MAX_ANSWERS = 256;
  std::shared_mutex mutex_;
  StoreStamp stamp_;  // guarded by mutex_: the store the answers were read from
  std::unordered_map<std::string, std::shared_ptr<const std::string>> answers_;  // by mutex_
};

// Never destroyed: server threads may still answer while the process exits.
JobAnswers& _job_answers() {
  static JobAnswers* answers = new JobAnswers;
  return *answers;
}

void list_jobs(const httplib::Request&, httplib::Response& res) {
  Session session;
  send_json_text(res, 200, job_list_text(session.jobs_newest_first()));
}

void get_job(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  const StoreStamp stamp = store_stamp();
  if (auto answer = _job_answers().find(id, stamp)) {
    send_json_text(res, 200, *answer);
    return;
  }
  Session session;
  auto job = session.get_job(id);
  if (!job) throw HttpError(404, "Job not found");
  const auto clips = session.clips_of_job(id);
  // The estimate, or null (not running, or never measured), after the other members.
  std::optional<double> download_left;
  if (job->current_step_label.rfind(MODEL_DOWNLOAD_LABEL, 0) == 0)
    download_left = hub_download_seconds_left();
  const auto left = estimate_seconds_left(
      *job, clips, [&](const char* stage) { return session.stage_speed(stage); }, download_left);
  std::string text = job_with_clips_text(*job, clips, [&](JsonObjectWriter& w) {
    w.integer_or_null("estimated_seconds_left",
                      left ? std::optional<long long>(std::llround(*left)) : std::nullopt);
  });
  auto answer = std::make_shared<const std::string>(std::move(text));
  _job_answers().keep(id, stamp, answer);
  send_json_text(res, 200, *answer);
}

void _send_job(httplib::Response& res, const std::string& id) {
  Session session;
  auto job = session.get_job(id);
  if (!job) throw HttpError(404, "Job not found");
  send_json_text(res, 200, job_with_clips_text(*job, session.clips_of_job(id)));
}

// A change of framing, caption style or censoring: stored, and when it changes what the clips
// show, every clip is rendered again the way a trim does it. The body is checked first, so a
// bad body is 422 whether or not the job exists.
void edit_job(const httplib::Request& req, httplib::Response& res) {
  const JobChoices choices = edit_choices_from_json(json_object_body(req));
  const auto job = change_job_choices(req.matches[1].str(),
                                      [&](Job& j) { apply_choices(choices, j); });
  _send_job(res, job->id);
}

void _cancel_job_request(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  tarnwick::cancel_job(id);
  _send_job(res, id);
}

void _retry_job_request(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  tarnwick::retry_job(id);
  _send_job(res, id);
}

void _delete_job_request(const httplib::Request& req, httplib::Response& res) {
  tarnwick::delete_job(req.matches[1].str());
  res.status = 204;
}

// The first clip's poster (in stored order), for the job list; 204 while there is none.
void get_job_poster(const httplib::Request& req, httplib::Response& res) {
  Session session;
  if (!session.get_job(req.matches[1].str())) throw HttpError(404, "Job not found");
  for (const auto& clip : session.clips_of_job(req.matches[1].str())) {
    const std::optional<std::string> poster =
        read_file_if_present(settings.output_dir / (clip->id + ".jpg"));
    if (!poster) continue;
    res.set_content(*poster, "image/jpeg");
    res.set_header("Cache-Control", "no-cache");
    return;
  }
  res.status = 204;  // none yet: not an error for a list that asks for every job
}

}  // namespace

void register_job_routes(httplib::Server& server) {
  server.Get("/api/jobs", list_jobs);
  server.Get(R"(/api/jobs/([^/]+))", get_job);
  server.Patch(R"(/api/jobs/([^/]+))", edit_job);
  server.Delete(R"(/api/jobs/([^/]+))", _delete_job_request);
  server.Post(R"(/api/jobs/([^/]+)/cancel)", _cancel_job_request);
  server.Post(R"(/api/jobs/([^/]+)/retry)", _retry_job_request);
  server.Get(R"(/api/jobs/([^/]+)/poster)", get_job_poster);
}

}  // namespace tarnwick
