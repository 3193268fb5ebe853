// Throughput and latency of the job query over loopback, and the server's idle memory.
//
// Seeds 100 jobs of 5 clips each, starts the real `tarnwick` program in packaged mode (access
// log on, as users run it), lets it idle, then runs wrk from Debian with 64 connections against
// GET /api/jobs/<id> (and, for comparison, GET /api/health and GET /api/jobs). In the same run,
// nginx from Debian serves the same answer as a static file, writing an access log too, under
// the same load: ours should reach at least 60 % of its requests per second with a 99th
// percentile at most twice its. Last, the health check's latency on new connections while 300
// slow or idle connections are held (target: under 1 s), and again while 2,000 slow bodies and
// 2,000 slow uploads are held (each sent a byte a second, reopened when the server closes
// it; target: under 1 s throughout). Last, eight 32 MiB POST /v1/highlights at once: the
// peak of extra resident memory (target: under 200 MB) and what is still held a few seconds
// later (target: given back).
//
//   build/http_bench [seconds per run, default 10] [held]   (held: only the held connections
//                                                            and the highlight requests)
//
// Port 8000 must be free (stop scripts/run first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

struct Load {
  double rps = 0;
  double p99_ms = 0;
};

// wrk's "1.23ms", "456.00us", "1.20s" in milliseconds.
double _millis(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000.0;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000.0;
  return v;
}

Load wrk(const std::string& label, const std::string& url, int seconds) {
  const std::string out = run_capture(
      {"wrk", "-t2", "-c64", "-d" + std::to_string(seconds) + "s", "--latency", url});
  std::smatch rps, p99, errors;
  std::regex_search(out, rps, std::regex(R"(Requests/sec:\s+([\d.]+))"));
  std::regex_search(out, p99, std::regex(R"(99%\s+([\d.]+\w+))"));
  const bool had_errors = std::regex_search(out, errors, std::regex(R"(Non-2xx|Socket errors)"));
  std::printf("  %-46s %10s req/s   p99 %8s%s\n", label.substr(0, 46).c_str(),
              rps.size() > 1 ? rps[1].str().c_str() : "?", p99.size() > 1 ? p99[1].str().c_str() : "?",
              had_errors ? "   (errors, see below)" : "");
  if (had_errors || rps.size() < 2) std::cout << out << "\n";
  Load load;
  if (rps.size() > 1) load.rps = std::atof(rps[1].str().c_str());
  if (p99.size() > 1) load.p99_ms = _millis(p99[1].str());
  return load;
}

int _free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx serving `body` as a static file on a free port, with an access log, in `dir`.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::string& body) : port_(_free_port()) {
    std::filesystem::create_directories(dir / "html" / "api" / "jobs");
    std::filesystem::create_directories(dir / "logs");
    test::write_file(dir / "html" / "api" / "jobs" / "answer.json", body);
    // The same work per request as ours where it matters: keep-alive, one log line each.
    test::write_file(dir / "nginx.conf",
                     "worker_processes auto;\n"
                     "daemon off;\n"
                     "pid " + (dir / "nginx.pid").string() + ";\n"
                     "error_log " + (dir / "logs" / "error.log").string() + ";\n"
                     "events { worker_connections 1024; }\n"
                     "http {\n"
                     "  access_log " + (dir / "logs" / "access.log").string() + ";\n"
                     "  default_type application/json;\n"
                     "  keepalive_requests 1000;\n"
                     "  client_body_temp_path " + (dir / "tmp").string() + ";\n"
                     "  proxy_temp_path " + (dir / "tmp").string() + ";\n"
                     "  fastcgi_temp_path " + (dir / "tmp").string() + ";\n"
                     "  uwsgi_temp_path " + (dir / "tmp").string() + ";\n"
                     "  scgi_temp_path " + (dir / "tmp").string() + ";\n"
                     "  server {\n"
                     "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                     "    root " + (dir / "html").string() + ";\n"
                     "  }\n"
                     "}\n");
    std::filesystem::permissions(
        dir, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
        std::filesystem::perm_options::add);
    const std::vector<std::string> argv = {"nginx", "-p", dir.string(), "-c",
                                           (dir / "nginx.conf").string()};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start nginx (apt-get install nginx)");
    httplib::Client c("127.0.0.1", port_);
    for (int i = 0; i < 200; ++i) {
      if (auto r = c.Get("/api/jobs/answer.json"); r && r->status == 200) return;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("nginx did not answer; see " + (dir / "logs" / "error.log").string());
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/jobs/answer.json";
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Health checks on new connections while 300 connections are held: a third idle, a third
// sending an endless head, a third idle after one answer.
void health_under_slow_connections() {
  std::vector<int> held;
  const std::string host = "Host: 127.0.0.1:8000\r\n";
  for (int i = 0; i < 300; ++i) {
    int fd = -1;
    try {
      fd = test::connect_loopback(test::PACKAGED_PORT);
    } catch (const std::runtime_error&) {
      continue;  // a refused connection is simply not held
    }
    if (i % 3 == 1) {
      const std::string head = "GET /api/health HTTP/1.1\r\n" + host + "X-Slow: 1\r\n";
      (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    } else if (i % 3 == 2) {
      const std::string req = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";
      char buf[1024];
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0)
        (void)!::recv(fd, buf, sizeof buf, 0);
    }
    held.push_back(fd);
  }
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    httplib::Client c("127.0.0.1", test::PACKAGED_PORT);
    c.set_read_timeout(20, 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/api/health");
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(r && r->status == 200 ? took : 1e9);
    // The slow heads go on, one header line at a time.
    for (size_t k = 1; k < held.size(); k += 3)
      (void)!::send(held[k], "X-More: 1\r\n", 11, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  for (int fd : held) ::close(fd);
  std::sort(ms.begin(), ms.end());
  std::printf("  GET /api/health, new connection, 300 slow or idle connections held (%zu open):\n"
              "    median %.2f ms, max %.2f ms over %zu requests (target: under 1000 ms)\n",
              held.size(), ms[ms.size() / 2], ms.back(), ms.size());
}

// A connection that sends `head`, then a byte a second; opened again when the server closes it.
struct Trickle {
  int fd = -1;
  std::string head;
};

void _open(Trickle& t) {
  try {
    t.fd = test::connect_loopback(test::PACKAGED_PORT);
  } catch (const std::runtime_error&) {
    t.fd = -1;
    return;
  }
  (void)!::send(t.fd, t.head.data(), t.head.size(), MSG_NOSIGNAL);
}

void health_under_slow_bodies(int seconds) {
  const std::string host = "Host: 127.0.0.1:8000\r\n";
  std::vector<Trickle> held;
  for (int i = 0; i < 4000; ++i) {
    Trickle t;
    if (i % 2 == 0) {
      t.head = "PATCH /api/clips/x HTTP/1.1\r\n" + host +
               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    } else {
      t.head = "POST /api/uploads HTTP/1.1\r\n" + host +
               "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000000\r\n\r\n"
               "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp4\"\r\n\r\n";
    }
    _open(t);
    held.push_back(t);
  }
  std::vector<double> ms;
  size_t reopened = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next_byte = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    httplib::Client c("127.0.0.1", test::PACKAGED_PORT);
    c.set_read_timeout(20, 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/api/health");
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(r && r->status == 200 ? took : 1e9);
    if (std::chrono::steady_clock::now() >= next_byte) {
      next_byte += 1s;
      for (auto& t : held) {
        if (t.fd >= 0 && ::send(t.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (t.fd >= 0) ::close(t.fd);
        _open(t);
        ++reopened;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  size_t open = 0;
  for (auto& t : held) {
    if (t.fd >= 0) ++open;
    ::close(t.fd);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  GET /api/health while 2,000 slow bodies and 2,000 slow uploads are held "
              "(%zu open at the end, %zu reopened):\n"
              "    median %.2f ms, max %.2f ms over %zu requests in %d s (target: under 1000 ms)\n",
              open, reopened, ms[ms.size() / 2], ms.back(), ms.size(), seconds);
}

long status_kib(pid_t pid, const char* field) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(std::string(field) + R"(:\s+(\d+) kB)")))
    return std::stol(m[1]);
  return -1;
}

// Eight 32 MiB highlight requests at once: the peak of extra memory and what stays.
void highlights_memory(pid_t pid) {
  std::string body = "{\"video_duration\": 36000.0, \"transcript_segments\": [";
  for (int i = 0; body.size() < 16u * 1024 * 1024; ++i) {
    if (i) body += ",";
    body += "{\"start\": " + std::to_string(i * 2.5) + ", \"end\": " + std::to_string(i * 2.5 + 2) +
            ", \"text\": \"words that were said in this part of the talk " + std::to_string(i) + "\"}";
  }
  body += "], \"energy_spikes\": [";
  for (int i = 0; body.size() < 32u * 1024 * 1024 - 200; ++i) {
    if (i) body += ",";
    body += "{\"start_time\": " + std::to_string(i * 0.1) + ", \"end_time\": " +
            std::to_string(i * 0.1 + 0.05) + ", \"peak_db\": -3.5, \"z_score\": 2.25}";
  }
  body += "]}";
  const long before = status_kib(pid, "VmRSS");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<int> codes(8, 0);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", test::PACKAGED_PORT);
      c.set_read_timeout(300, 0);
      c.set_write_timeout(300, 0);
      auto r = c.Post("/v1/highlights", body, "application/json");
      codes[i] = r ? r->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib(pid, "VmHWM");
  std::this_thread::sleep_for(3s);
  const long after = status_kib(pid, "VmRSS");
  std::string answers;
  for (int c : codes) answers += std::to_string(c) + " ";
  std::printf("  POST /v1/highlights, %.1f MiB x 8 at once (answers: %s) in %.1f s:\n"
              "    resident %.1f MiB before, peak %.1f MiB (+%.1f MiB, target < 200 MB), "
              "%.1f MiB 3 s after (+%.1f MiB)\n",
              body.size() / 1048576.0, answers.c_str(), took, before / 1024.0, peak / 1024.0,
              (peak - before) / 1024.0, after / 1024.0, (after - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const bool only_held = argc > 2 && std::string(argv[2]) == "held";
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
  if (only_held) {
    health_under_slow_connections();
    health_under_slow_bodies(std::max(seconds, 15));
    highlights_memory(app.pid());
    app.shutdown();
    return 0;
  }
  // Warm-up, not shown: the first run would otherwise pay for starting 64 server threads'
  // stacks, the connection pool and the answer cache.
  const std::string base = "http://127.0.0.1:8000";
  run_capture({"wrk", "-t2", "-c64", "-d2s", base + "/api/jobs/" + one_job});
  const Load ours = wrk("GET /api/jobs/<id>", base + "/api/jobs/" + one_job, seconds);
  wrk("GET /api/health", base + "/api/health", seconds);
  wrk("GET /api/jobs", base + "/api/jobs", seconds);
  std::printf("  resident memory after the runs: %.1f MiB\n", rss_kib(app.pid()) / 1024.0);

  {
    Nginx nginx(app.root() / "nginx", body ? body->body : std::string());
    run_capture({"wrk", "-t2", "-c64", "-d2s", nginx.url()});
    const Load theirs = wrk("nginx, the same answer as a static file", nginx.url(), seconds);
    if (theirs.rps > 0 && theirs.p99_ms > 0)
      std::printf("  ours against nginx: %.0f %% of its requests/s (target >= 60 %%), "
                  "p99 %.2fx its (target <= 2x)\n",
                  100.0 * ours.rps / theirs.rps, ours.p99_ms / theirs.p99_ms);
  }

  health_under_slow_connections();
  health_under_slow_bodies(std::max(seconds, 15));
  highlights_memory(app.pid());
  app.shutdown();
  return 0;
}
