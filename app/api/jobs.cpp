#include "app/api/jobs.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "app/api/http_util.h"
#include "app/api/job_choices.h"
#include "app/config.h"
#include "app/db.h"
#include "app/speech/hub_download.h"
#include "app/models/views.h"
#include "app/utils/json_compact.h"
#include "app/utils/utf8.h"
#include "app/utils/zip_stream.h"
#include "app/worker/job_control.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "app/worker/time_left.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// How long a request waits for a running task of the job to stop after its media tool was
// killed; the task only has to notice and store the outcome.
constexpr auto STOP_WAIT = std::chrono::seconds(30);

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
  std::string text = job_with_clips_text(*job, clips);
  // One member after the others: the estimate, or null (not running, or never measured).
  std::optional<double> download_left;
  if (job->current_step_label.rfind(MODEL_DOWNLOAD_LABEL, 0) == 0) download_left = hub_download_seconds_left();
  const auto left = estimate_seconds_left(
      *job, clips, [&](const char* stage) { return session.stage_speed(stage); }, download_left);
  text.pop_back();
  text += ",\"estimated_seconds_left\":";
  if (left)
    append_json_integer(text, std::llround(*left));
  else
    text += "null";
  text += '}';
  auto answer = std::make_shared<const std::string>(std::move(text));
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

void _send_job(httplib::Response& res, const std::string& id) {
  Session session;
  auto job = session.get_job(id);
  if (!job) throw HttpError(404, "Job not found");
  send_json_text(res, 200, job_with_clips_text(*job, session.clips_of_job(id)));
}

bool _finished(JobStatus s) { return s == JobStatus::COMPLETED || s == JobStatus::FAILED; }

// Stops whatever the worker does for the job, then runs `when_idle` with no task of the job
// running or able to start before it is done. Throws 409 when the task does not stop in time.
void _with_job_stopped(const std::string& id, const std::function<void()>& when_idle) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  while (stop_job(id, when_idle)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_until_job_stopped(id, left))
      throw HttpError(409, "The job is still stopping; try again in a moment");
  }
}

void cancel_job(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  {
    Session session;
    auto job = session.get_job(id);
    if (!job) throw HttpError(404, "Job not found");
    if (_finished(job->status))
      throw HttpError(409, "Only a queued or running job can be cancelled");
  }
  // Running: the task stores "Cancelled" itself once its tool is killed. Queued (or left in a
  // middle status by a restart): taken out of the queue and marked here.
  _with_job_stopped(id, [&] {
    remove_waiting("process_video", id);
    Session session;
    auto job = session.get_job(id);
    if (!job || _finished(job->status)) return;
    job->status = JobStatus::FAILED;
    job->error_message = CANCELLED_MESSAGE;
    session.add(job);
    session.commit();
  });
  _send_job(res, id);
}

void retry_job(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  {
    Session session;
    auto job = session.get_job(id);
    if (!job) throw HttpError(404, "Job not found");
    if (job->status != JobStatus::FAILED)
      throw HttpError(409, "Only a failed or cancelled job can be retried");
    // Back to the start; the stage caches and rendered clips make the completed stages free.
    job->status = JobStatus::PENDING;
    job->progress = 0;
    job->current_step_label = "Queued";
    job->error_message.reset();
    session.add(job);
    // A clip whose render failed in the stopped run is tried again with the unfinished ones.
    for (const auto& clip : session.clips_of_job(id))
      if (clip->status == ClipStatus::FAILED) {
        clip->status = ClipStatus::PENDING;
        clip->updated_at = utc_now();
        session.add(clip);
      }
    session.commit();
  }
  enqueue("process_video", process_video, id);
  _send_job(res, id);
}

// Removes every file of the job: its upload, its work folder, and each clip's render and
// poster (with any partial leftovers). Ids are UUIDs, so a name starting with one is that
// record's.
void _remove_job_files(const std::string& job_id, const std::vector<std::string>& clip_ids) {
  std::error_code ec;
  fs::remove_all(settings.work_dir / job_id, ec);
  const auto remove_prefixed = [&](const fs::path& dir, const std::vector<std::string>& ids) {
    std::error_code it_ec;
    for (fs::directory_iterator it(dir, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
      const std::string name = it->path().filename().string();
      for (const auto& prefix : ids)
        if (name.rfind(prefix + ".", 0) == 0 || name.rfind(prefix + "_", 0) == 0) {
          std::error_code rm;
          fs::remove(it->path(), rm);
        }
    }
  };
  remove_prefixed(settings.upload_dir, {job_id});
  remove_prefixed(settings.output_dir, clip_ids);
}

void delete_job(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  std::vector<std::string> clip_ids;
  std::string source_path;
  {
    Session session;
    auto job = session.get_job(id);
    if (!job) throw HttpError(404, "Job not found");
  }
  _with_job_stopped(id, [&] {
    remove_waiting("process_video", id);
    Session session;
    auto job = session.get_job(id);
    if (!job) return;
    source_path = job->source_path;
    for (const auto& c : session.clips_of_job(id)) clip_ids.push_back(c->id);
    session.delete_job(id);
  });
  _remove_job_files(id, clip_ids);
  // An upload stored elsewhere (an older layout) goes too, but only from the upload folder.
  std::error_code ec;
  if (!source_path.empty() && fs::weakly_canonical(fs::path(source_path).parent_path(), ec) ==
                                  fs::weakly_canonical(settings.upload_dir, ec))
    fs::remove(source_path, ec);
  res.status = 204;
}

// The first clip's poster (in stored order), for the job list; 204 while there is none.
void get_job_poster(const httplib::Request& req, httplib::Response& res) {
  Session session;
  if (!session.get_job(req.matches[1].str())) throw HttpError(404, "Job not found");
  for (const auto& clip : session.clips_of_job(req.matches[1].str())) {
    std::ifstream in(settings.output_dir / (clip->id + ".jpg"), std::ios::binary);
    if (!in) continue;
    std::ostringstream data;
    data << in.rdbuf();
    res.set_content(data.str(), "image/jpeg");
    res.set_header("Cache-Control", "no-cache");
    return;
  }
  res.status = 204;  // none yet: not an error for a list that asks for every job
}

// A file name for a clip's title: characters that some system refuses in a name become '_',
// at most 80 characters, unique within the archive (case-insensitively: Windows and macOS
// would otherwise overwrite one with another).
std::string _zip_name(const std::string& title, std::set<std::string>& taken) {
  std::string base;
  const std::string text = valid_utf8(strip_whitespace(title));
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size() && chars < 80; ++chars) {
    const size_t n = utf8_char_length(text, pos);
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (n == 1 &&
        (c < 0x20 || c == 0x7f ||
         std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos))
      base += '_';
    else
      base.append(text, pos, n);
    pos += n;
  }
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
  while (!base.empty() && base.front() == '.') base.erase(0, 1);
  if (base.empty()) base = "clip";
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base + ".mp4" : base + " (" + std::to_string(n) + ").mp4";
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (taken.insert(key).second) return name;
  }
}

// RFC 5987 value characters kept, every other byte as %XX.
std::string _percent_encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Open files of the archive, closed when the download ends.
struct OpenClips {
  std::vector<ZipEntry> entries;
  ~OpenClips() {
    for (auto& e : entries) ::close(e.fd);
  }
};

void get_clips_zip(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  auto files = std::make_shared<OpenClips>();
  std::string archive_name;
  {
    Session session;
    auto job = session.get_job(id);
    if (!job) throw HttpError(404, "Job not found");
    std::set<std::string> taken;
    for (const auto& clip : session.clips_of_job(id)) {
      if (clip->status != ClipStatus::COMPLETED) continue;
      // Opened now: a re-render renames a new file into place, and the open one stays whole.
      const int fd =
          ::open((settings.output_dir / (clip->id + ".mp4")).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      files->entries.push_back(ZipEntry{_zip_name(clip->title, taken), fd,
                                        static_cast<std::uint64_t>(st.st_size), st.st_mtime});
    }
    archive_name = fs::path(job->filename).stem().string();
  }
  if (files->entries.empty()) throw HttpError(404, "This job has no completed clips yet");
  const std::uint64_t size = zip_size(files->entries);
  if (size > ZIP_MAX_SIZE)
    throw HttpError(413, "The clips together exceed 4 GB; download them one by one");
  std::set<std::string> none;
  std::string download = _zip_name(archive_name.empty() ? "clips" : archive_name + " clips", none);
  download.replace(download.size() - 4, 4, ".zip");
  res.set_header("Content-Disposition", "attachment; filename=\"clips.zip\"; filename*=UTF-8''" +
                                            _percent_encoded(download));
  res.set_content_provider(static_cast<size_t>(size), "application/zip",
                           [files](size_t offset, size_t, httplib::DataSink& sink) {
                             // Everything in one call: the archive is written front to back and
                             // cannot resume.
                             if (offset != 0) return false;
                             try {
                               if (!write_zip(files->entries, [&](const char* data, size_t n) {
                                     return sink.write(data, n);
                                   }))
                                 return false;
                             } catch (const std::exception& e) {
                               std::fprintf(stderr, "clips.zip: %s\n", e.what());
                               return false;
                             }
                             return true;
                           });
}

}  // namespace

void register_job_routes(httplib::Server& server) {
  server.Get("/api/jobs", list_jobs);
  server.Get(R"(/api/jobs/([^/]+))", get_job);
  server.Patch(R"(/api/jobs/([^/]+))", edit_job);
  server.Delete(R"(/api/jobs/([^/]+))", delete_job);
  server.Post(R"(/api/jobs/([^/]+)/cancel)", cancel_job);
  server.Post(R"(/api/jobs/([^/]+)/retry)", retry_job);
  server.Get(R"(/api/jobs/([^/]+)/poster)", get_job_poster);
  server.Get(R"(/api/jobs/([^/]+)/clips\.zip)", get_clips_zip);
}

}  // namespace tarnwick
