// Throughput and latency of the job query over loopback, and the server's idle memory.
//
// Seeds 100 jobs of 5 clips each, starts the real `tarnwick` program in packaged mode (access
// log on, as users run it), lets it idle, then runs wrk from Debian with 64 connections against
// GET /api/jobs/<id> (and, for comparison, GET /api/health and GET /api/jobs).
//
//   build/http_bench [seconds per run, default 10]
//
// Port 8000 must be free (stop scripts/run first).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/db.h"
#include "support/http_fixture.h"

extern char** environ;

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

std::string run_capture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + " (apt-get install wrk)");
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

long rss_kib(pid_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return std::stol(m[1]);
  return -1;
}

void wrk(const std::string& path, int seconds) {
  const std::string out =
      run_capture({"wrk", "-t2", "-c64", "-d" + std::to_string(seconds) + "s", "--latency",
                   "http://127.0.0.1:8000" + path});
  std::smatch rps, p99, errors;
  std::regex_search(out, rps, std::regex(R"(Requests/sec:\s+([\d.]+))"));
  std::regex_search(out, p99, std::regex(R"(99%\s+([\d.]+\w+))"));
  const bool had_errors = std::regex_search(out, errors, std::regex(R"(Non-2xx|Socket errors)"));
  std::printf("  %-46s %10s req/s   p99 %8s%s\n", ("GET " + path.substr(0, 40)).c_str(),
              rps.size() > 1 ? rps[1].str().c_str() : "?", p99.size() > 1 ? p99[1].str().c_str() : "?",
              had_errors ? "   (errors, see below)" : "");
  if (had_errors || rps.size() < 2) std::cout << out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::PackagedTarnwick app;
  std::filesystem::create_directories(app.data_dir());
  settings.database_url = "sqlite:///" + (app.data_dir() / "pellmoor.db").generic_string();
  init_db();
  std::string one_job;
  {
    Session s;
    for (int j = 0; j < 100; ++j) {
      auto job = std::make_shared<Job>();
      job->filename = "recording " + std::to_string(j) + ".mp4";
      job->source_path = (app.data_dir() / "uploads" / (job->id + ".mp4")).string();
      job->status = JobStatus::COMPLETED;
      job->progress = 100;
      job->current_step_label = "Done";
      job->duration_seconds = 3600.5;
      s.add(job);
      for (int c = 0; c < 5; ++c) {
        auto clip = std::make_shared<Clip>();
        clip->job_id = job->id;
        clip->start_time = 60.0 * c + 12.34;
        clip->end_time = clip->start_time + 45.6;
        clip->title = "A highlight worth cutting, number " + std::to_string(c);
        clip->reason = "The speaker's voice rises and the audience laughs.";
        clip->virality_score = 70 + c;
        clip->transcript_text = std::string(400, 'w');
        clip->status = ClipStatus::COMPLETED;
        clip->output_path = (app.data_dir() / "outputs" / (clip->id + ".mp4")).string();
        s.add(clip);
      }
      if (j == 50) one_job = job->id;
    }
    s.commit();
  }

  app.start();
  std::this_thread::sleep_for(2s);
  const long idle = rss_kib(app.pid());
  const auto body = app.client().Get("/api/jobs/" + one_job);
  std::printf("tarnwick %s, 100 jobs x 5 clips, wrk -t2 -c64 -d%ds, %u cores\n", APP_VERSION,
              seconds, std::thread::hardware_concurrency());
  std::printf("  idle resident memory: %.1f MiB\n", idle / 1024.0);
  std::printf("  GET /api/jobs/<id> answer: %zu bytes\n", body ? body->body.size() : 0);
  // Warm-up, not shown: the first run would otherwise pay for starting 64 server threads'
  // stacks, the connection pool and the answer cache.
  run_capture({"wrk", "-t2", "-c64", "-d2s", "http://127.0.0.1:8000/api/jobs/" + one_job});
  wrk("/api/jobs/" + one_job, seconds);
  wrk("/api/health", seconds);
  wrk("/api/jobs", seconds);
  std::printf("  resident memory after the runs: %.1f MiB\n", rss_kib(app.pid()) / 1024.0);
  app.shutdown();
  return 0;
}
