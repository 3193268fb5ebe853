#include "app/api/jobs.h"

#include <httplib.h>

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "app/api/http_util.h"
#include "app/api/job_choices.h"
#include "app/db.h"
#include "app/models/views.h"
#include "app/worker/tasks.h"

namespace tarnwick {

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
  auto answer =
      std::make_shared<const std::string>(job_with_clips_text(*job, session.clips_of_job(id)));
  _job_answers().keep(id, stamp, answer);
  send_json_text(res, 200, *answer);
}

// A change of framing or caption style: stored, and every clip that was already rendered (or
// is being rendered) goes back to pending and is rendered again the way a trim does it; a
// pending clip will be rendered with the new choice anyway. The body is checked first, so a
// bad body is 422 whether or not the job exists.
void edit_job(const httplib::Request& req, httplib::Response& res) {
  const JobChoices choices = edit_choices_from_json(json_object_body(req));
  Session session;
  auto job = session.get_job(req.matches[1].str());
  if (!job) throw HttpError(404, "Job not found");
  apply_choices(choices, *job);
  session.add(job);
  std::vector<std::string> again;
  for (const auto& clip : session.clips_of_job(job->id)) {
    if (clip->status == ClipStatus::PENDING) continue;
    clip->status = ClipStatus::PENDING;
    session.add(clip);
    again.push_back(clip->id);
  }
  session.commit();
  for (const auto& id : again) queue_rerender(id);
  send_json_text(res, 200, job_with_clips_text(*job, session.clips_of_job(job->id)));
}

}  // namespace

void register_job_routes(httplib::Server& server) {
  server.Get("/api/jobs", list_jobs);
  server.Get(R"(/api/jobs/([^/]+))", get_job);
  server.Patch(R"(/api/jobs/([^/]+))", edit_job);
}

}  // namespace tarnwick
