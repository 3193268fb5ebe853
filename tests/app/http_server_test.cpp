// The server under abuse: slow and idle connections, size caps, pipelining, framing, ranges,
// cross-site checks, all through the real server on loopback with raw sockets where an HTTP
// client would tidy the fault away.
#include "app/http_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/api/highlights.h"
#include "app/config.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection (or `limit` passes), and how long that took.
struct Exchange {
  std::string text;
  bool closed = false;
  std::chrono::milliseconds took{};
};

Exchange read_until_closed(int fd, std::chrono::milliseconds limit) {
  Exchange out;
  const auto start = Clock::now();
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

// Sends `request` (then half-closes when asked) and reads until the server closes.
Exchange converse(int port, const std::string& request, bool half_close = false,
                  std::chrono::milliseconds limit = 3000ms) {
  const int fd = test::connect_loopback(port);
  send_all(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  Exchange out = read_until_closed(fd, limit);
  ::close(fd);
  return out;
}

// The status codes of every answer in `raw`, in order.
std::vector<int> statuses(const std::string& raw) {
  std::vector<int> out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
       at = raw.find("HTTP/1.1 ", at + 1))
    out.push_back(std::atoi(raw.substr(at + 9, 3).c_str()));
  return out;
}

size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

class AbuseTest : public test::LiveServerTest {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string head(const std::string& method, const std::string& target,
                   const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }
  // GET /api/health on a new connection; its time, or nothing when it failed.
  std::optional<std::chrono::milliseconds> timed_health() {
    auto c = client();
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const auto start = Clock::now();
    auto res = c.Get("/api/health");
    if (!res || res->status != 200) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
};

// --- slow and idle clients -----------------------------------------------------------------------

TEST_F(AbuseTest, ThreeHundredSlowAndIdleConnectionsDoNotDelayANewClient) {
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = test::connect_loopback(server.port());
    if (i % 3 == 1) {
      // A head that never ends.
      send_all(fd, "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: 1\r\n");
    } else if (i % 3 == 2) {
      // An idle keep-alive connection after one answer.
      send_all(fd, head("GET", "/api/health"));
      char buf[1024];
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    }
    held.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    const auto took = timed_health();
    ASSERT_TRUE(took) << "round " << round;
    EXPECT_LT(*took, 1000ms) << "round " << round;
    // The slow ones keep sending, one header line at a time.
    for (size_t i = 1; i < held.size(); i += 3) send_all(held[i], "X-More: 1\r\n");
  }
  for (int fd : held) ::close(fd);
  // And once they are gone, the server is as before.
  const auto after = timed_health();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 1000ms);
}

TEST(ServerThreads, AtTheirCapIdleConnectionsMakeWayAndSlowHeadsEndSoon) {
  // A server with four threads: four idle connections take them all.
  GuardedServer svr(1, 4);
  svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);

  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(test::connect_loopback(port));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  const Exchange answer =
      converse(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(answer.text), std::vector<int>{200}) << answer.text;
  EXPECT_LT(Clock::now() - start, 1500ms);  // not the 5 s an idle connection may otherwise wait
  // The idle connections were closed to make way.
  size_t closed = 0;
  for (int fd : idle) {
    closed += read_until_closed(fd, 200ms).closed ? 1 : 0;
    ::close(fd);
  }
  EXPECT_GE(closed, 1u);
  EXPECT_LE(svr.thread_count(), 4u);

  // Heads that never end hold their threads for a second at most while others wait.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(test::connect_loopback(port));
    send_all(slow.back(), "GET /ping HTTP/1.1\r\nHost: x\r\n");
  }
  std::this_thread::sleep_for(100ms);
  const auto second_start = Clock::now();
  const Exchange second =
      converse(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(second.text), std::vector<int>{200}) << second.text;
  EXPECT_LT(Clock::now() - second_start, 2500ms);  // not the head time-out of 10 s
  for (int fd : slow) ::close(fd);

  svr.stop();
  serving.join();
}

// A server of `threads` threads answering GET /ping and POST /echo (the body's length), with
// the minimum transfer rate given, serving on its own thread until destroyed.
struct SmallServer {
  GuardedServer svr;
  int port = 0;
  std::thread serving;

  explicit SmallServer(size_t threads, std::optional<std::pair<uint64_t, std::chrono::milliseconds>>
                                           min_rate = std::nullopt)
      : svr(1, threads) {
    if (min_rate) svr.set_min_transfer(min_rate->first, min_rate->second);
    svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(32 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    port = svr.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SmallServer() {
    svr.stop();
    serving.join();
  }
};

// Whether the server has closed `fd` (its answer, if any, read and dropped).
bool closed_by_server(int fd, std::chrono::milliseconds wait = 0ms) {
  return read_until_closed(fd, wait).closed;
}

TEST(ServerThreads, AtTheirCapSlowBodiesMakeWay) {
  SmallServer small(4);
  // Four bodies that trickle in, one byte at a time, take every thread.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(test::connect_loopback(small.port));
    send_all(slow.back(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) send_all(fd, "c");
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  const Exchange answer =
      converse(small.port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
               8000ms);
  EXPECT_EQ(statuses(answer.text), std::vector<int>{200}) << answer.text;
  // A body gives way after a second of waiting for its client while others wait for it; not
  // the half minute a byte may otherwise take.
  EXPECT_LT(Clock::now() - start, 2500ms);
  trickling = false;
  trickle.join();
  size_t closed = 0;
  for (int fd : slow) {
    closed += closed_by_server(fd, 200ms) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_GE(closed, 1u);
}

TEST(ServerThreads, BodiesAndAnswersSlowerThanTheMinimumRateAreClosed) {
  // At least 200 bytes in every half second.
  SmallServer small(16, std::make_pair(uint64_t{200}, 500ms));
  // A body at 10 bytes every 200 ms, with threads to spare.
  const int body = test::connect_loopback(small.port);
  send_all(body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  const auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 6s) {
    send_all(body, "0123456789");
    closed = closed_by_server(body, 200ms);
  }
  EXPECT_TRUE(closed) << "a body at 50 bytes a second was still read after 6 s";
  ::close(body);

  // A body at the rate is read to its end.
  const int fast = test::connect_loopback(small.port);
  send_all(fast, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 10; ++i) {
    send_all(fast, std::string(300, 'x'));
    std::this_thread::sleep_for(100ms);
  }
  const Exchange read = read_until_closed(fast, 3000ms);
  EXPECT_EQ(statuses(read.text), std::vector<int>{200}) << read.text;
  EXPECT_NE(read.text.find("\r\n\r\n3000"), std::string::npos) << read.text;
  ::close(fast);

  // An answer its client does not take: closed once the socket's buffers are full.
  const int reader = test::connect_loopback(small.port);
  const int small_buffer = 64 * 1024;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  send_all(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(3s);
  const Exchange answer = read_until_closed(reader, 3000ms);
  EXPECT_TRUE(answer.closed);
  EXPECT_LT(answer.text.size(), size_t{32} * 1024 * 1024) << "the whole answer was sent";
  ::close(reader);
}

// Threads of user `uid` now running on the machine.
size_t threads_of(uid_t uid) {
  size_t n = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    bool mine = false;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) mine = std::stoul(line.substr(4)) == uid;
      if (mine && line.rfind("Threads:", 0) == 0) n += std::stoul(line.substr(8));
    }
  }
  if (proc) ::closedir(proc);
  return n;
}

TEST(ServerThreads, AThreadThatCannotStartCostsOneConnectionAndNotTheServer) {
  // A child process that may run only one thread besides itself: a per-user task limit, as
  // an unprivileged user (the limit does not bind root).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    const rlim_t limit = threads_of(::getuid()) + 1;
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(91);
    GuardedServer svr(1, 8);
    svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    svr.Get("/stop", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("stopping", "text/plain");
      svr.stop();
    });
    const int port = svr.bind_to_any_port("127.0.0.1");
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(92);
    svr.listen_after_bind();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int port = 0;
  ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipe_fds[0]);

  // The one thread serves a keep-alive connection that stays open.
  const int first = test::connect_loopback(port);
  send_all(first, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  const Exchange one = read_until_closed(first, 1000ms);
  EXPECT_EQ(statuses(one.text), std::vector<int>{200}) << one.text;
  // Another connection needs a thread that cannot be started: refused at once.
  const Exchange refused =
      converse(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 3000ms);
  EXPECT_EQ(statuses(refused.text), std::vector<int>{503}) << refused.text;
  EXPECT_TRUE(refused.closed);
  // Once the first is gone, its thread serves the next.
  ::close(first);
  std::this_thread::sleep_for(300ms);
  const Exchange next =
      converse(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 3000ms);
  EXPECT_EQ(statuses(next.text), std::vector<int>{200}) << next.text;
  // And the server still stops. Its one thread may still be finishing the last connection,
  // which costs the stop request a 503 on a busy machine: asked again until it is answered.
  for (int i = 0; i < 50; ++i) {
    const Exchange stop =
        converse(port, "GET /stop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 3000ms);
    if (statuses(stop.text) == std::vector<int>{200}) break;
    std::this_thread::sleep_for(100ms);
  }
  int status = -1;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(100ms);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(done, child) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// --- size caps -----------------------------------------------------------------------------------

TEST_F(AbuseTest, OversizedRequestsAreRefusedBeforeTheirBodyIsRead) {
  const std::string mib = std::to_string(1024 * 1024);
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string huge_header = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 8000; ++i) many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
  const std::vector<Case> cases = {
      {"json body over 1 MiB", head("PATCH", "/api/clips/x", "Content-Length: 1048577\r\n"), 413},
      {"unknown path, 512 MiB", head("PUT", "/anything", "Content-Length: 536870912\r\n"), 413},
      {"get with a large body", head("GET", "/api/health", "Content-Length: 2000000\r\n"), 413},
      {"highlights over its cap",
       head("POST", "/v1/highlights",
            "Content-Length: " + std::to_string(MAX_HIGHLIGHT_BODY_BYTES + 1) + "\r\n"),
       413},
      {"absurd length",
       head("POST", "/api/shutdown", "Content-Length: 99999999999999999999999\r\n"), 413},
      {"chunked past the cap",
       head("PATCH", "/api/clips/x", "Transfer-Encoding: chunked\r\n") + "100001\r\n" +
           std::string(0x100001, 'x') + "\r\n0\r\n\r\n",
       413},
      {"one huge header", head("GET", "/api/health", huge_header), 413},
      {"many header lines", head("GET", "/api/health", many_headers), 413},
  };
  for (const auto& c : cases) {
    const Exchange e = converse(server.port(), c.request);
    EXPECT_EQ(test::raw_status(e.text), c.status) << c.name << "\n" << e.text.substr(0, 300);
    EXPECT_TRUE(e.closed) << c.name;
    EXPECT_LT(e.took, 1000ms) << c.name;
  }
  // Within the caps, the same routes read their bodies.
  const std::string big_json = "{\"pad\":\"" + std::string(900 * 1024, 'p') + "\"}";
  auto patch = client().Patch("/api/clips/x", big_json, "application/json");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 422);  // read and judged: no start_time
  // Ten hours of talk: 100,000 words in 7,200 segments, every letter written as an escape,
  // and a loudness spike every two seconds.
  json segments = json::array(), spikes = json::array();
  for (int i = 0; i < 7200; ++i) {
    std::string text;
    for (int w = 0; w < 14; ++w) text += "ma\xC3\xB1" "ana ";
    segments.push_back({{"start", i * 5.0}, {"end", i * 5.0 + 4.8}, {"text", text}});
  }
  for (int i = 0; i < 18000; ++i)
    spikes.push_back({{"start_time", i * 2.0},
                      {"end_time", i * 2.0 + 1.0},
                      {"peak_db", -3.5},
                      {"z_score", 2.25}});
  const std::string ten_hours = json{
      {"video_duration", 36000.0},
      {"transcript_segments", segments},
      {"energy_spikes", spikes}}.dump(-1, ' ', /*ensure_ascii=*/true);
  ASSERT_LT(ten_hours.size(), MAX_HIGHLIGHT_BODY_BYTES / 2);
  auto c = client();
  c.set_read_timeout(60, 0);
  auto highlights = c.Post("/v1/highlights", ten_hours, "application/json");
  ASSERT_TRUE(highlights);
  EXPECT_EQ(highlights->status, 200) << highlights->body.substr(0, 300);
}

TEST_F(AbuseTest, MemoryReturnsAfterRefusedRequests) {
  const size_t before = resident_kib();
  // Four clients each pushing 48 MB at the highlight service and 512 MiB at an unknown path.
  const std::string piece(1024 * 1024, 'x');
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      const std::string target = i % 2 ? "/v1/highlights" : "/nowhere";
      const int fd = test::connect_loopback(server.port());
      if (send_all(fd, head(i % 2 ? "POST" : "PUT", target, "Content-Length: 50331648\r\n")))
        for (int k = 0; k < 48 && send_all(fd, piece); ++k) {
        }
      read_until_closed(fd, 2000ms);
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const size_t after = resident_kib();
  EXPECT_LT(after, before + 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_TRUE(timed_health());
}

// --- pipelining and framing ----------------------------------------------------------------------

TEST_F(AbuseTest, PipelinedRequestsAreAllAnsweredInOrder) {
  const std::string three = head("GET", "/api/health") + head("GET", "/api/nothing") +
                            head("GET", "/api/jobs", "Connection: close\r\n");
  const Exchange e = converse(server.port(), three);
  EXPECT_EQ(statuses(e.text), (std::vector<int>{200, 404, 200})) << e.text;
  EXPECT_TRUE(e.closed);
  EXPECT_LT(e.took, 1000ms);

  // A POST body followed at once by the next request.
  const std::string body = "{\"start_time\": 1}";
  const Exchange post = converse(
      server.port(),
      head("PATCH", "/api/clips/none", "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n") +
          body + head("GET", "/api/health", "Connection: close\r\n"));
  EXPECT_EQ(statuses(post.text), (std::vector<int>{422, 200})) << post.text;
}

TEST_F(AbuseTest, ABodyIsAlwaysTheBodyEvenOnAGetOrInALaterPacket) {
  // The body of a GET looks like a request that would shut the server down.
  const std::string inner = head("POST", "/api/shutdown", "Content-Length: 0\r\n");
  const std::string outer =
      head("GET", "/api/health", "Content-Length: " + std::to_string(inner.size()) + "\r\n");
  const std::string raw = test::send_raw(server.port(), outer + inner, 1500ms, outer.size());
  EXPECT_EQ(statuses(raw), std::vector<int>{200}) << raw;
  EXPECT_EQ(raw.find("shutting down"), std::string::npos) << raw;

  // Chunked, in pieces, on a POST: decoded and handed over whole.
  const std::string chunked =
      head("PATCH", "/api/clips/none",
           "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n") +
      "5\r\n{\"sta\r\n1b;ext=1\r\nrt_time\": 1, \"end_time\": 2}\r\n0\r\n\r\n";
  const std::string answer = test::send_raw(server.port(), chunked, 1000ms, chunked.size() - 20);
  EXPECT_EQ(statuses(answer), std::vector<int>{404}) << answer;  // the body parsed; no such clip
  EXPECT_NE(answer.find("Clip not found"), std::string::npos) << answer;
}

TEST_F(AbuseTest, BadFramingIsAnsweredAtOnce) {
  struct Case {
    std::string name, extra, body;
    bool half_close;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "", false, 501},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", "", false, 501},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "", false, 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "", false, 501},
      {"both framings", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "", false, 400},
      {"negative length", "Content-Length: -5\r\n", "", false, 400},
      {"signed length", "Content-Length: +5\r\n", "", false, 400},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "", false, 400},
      {"list of lengths", "Content-Length: 5, 6\r\n", "", false, 400},
      {"short body, half-closed", "Content-Length: 50\r\n", "{\"a\":", true, 400},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n", false, 400},
      {"chunk cut short, half-closed", "Transfer-Encoding: chunked\r\n", "10\r\nabc", true, 400},
      {"space before a colon", "Content-Length : 5\r\n", "hello", false, 400},
      {"header without a colon", "Content-Length 5\r\n", "hello", false, 400},
      {"folded header", "X-A: 1\r\n continued\r\n", "", false, 400},
      // Our own refusal marker, sent by a client in a head that is refused anyway.
      {"marker in a bad head", "X-Tarnwick-Refusal: 200 fine\r\nBad Header\r\n", "", false, 400},
  };
  for (const auto& c : cases) {
    const Exchange e =
        converse(server.port(), head("POST", "/api/shutdown", c.extra) + c.body, c.half_close);
    EXPECT_EQ(test::raw_status(e.text), c.status) << c.name << "\n" << e.text;
    EXPECT_TRUE(e.closed) << c.name;
    EXPECT_LT(e.took, 1000ms) << c.name;
    EXPECT_EQ(e.text.find("shutting down"), std::string::npos) << c.name;
  }
  // Our markers sent by a client mean nothing.
  const Exchange marked = converse(server.port(), head("GET", "/api/health",
                                   "X-Tarnwick-Refusal: 413 no\r\nConnection: close\r\n"));
  EXPECT_EQ(test::raw_status(marked.text), 200) << marked.text;
  // Repeated equal lengths are one length.
  const Exchange same = converse(
      server.port(), head("PATCH", "/api/clips/x",
                          "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n") +
                         "{}");
  EXPECT_EQ(test::raw_status(same.text), 422) << same.text;
}

TEST_F(AbuseTest, StreamedUploadsReadEveryChunkedListAsChunked) {
  const std::string video(20000, 'v');
  const std::string boundary = "XyZ";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp4\"\r\n"
                           "Content-Type: video/mp4\r\n\r\n" +
                           video + "\r\n--" + boundary + "--\r\n";
  for (const std::string coding : {",chunked", "chunked,", " , chunked"}) {
    std::string body;
    for (size_t at = 0; at < form.size(); at += 1000) {
      const std::string piece = form.substr(at, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      body += std::string(size) + "\r\n" + piece + "\r\n";
    }
    body += "0\r\n\r\n";
    const std::string raw = test::send_raw(
        server.port(), head("POST", "/api/uploads",
                            "Transfer-Encoding: " + coding +
                                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\n") +
                           body);
    ASSERT_EQ(test::raw_status(raw), 200) << coding << "\n" << raw;
    const auto at = raw.find("\"job_id\":\"");
    ASSERT_NE(at, std::string::npos) << raw;
    const std::string id = raw.substr(at + 10, raw.find('"', at + 10) - at - 10);
    std::ifstream stored(settings.upload_dir / (id + ".mp4"), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept.size(), video.size()) << coding;
    EXPECT_TRUE(kept == video) << coding;
  }
}

// --- ranges, framing by other sites, cross-site requests
// -------------------------------------------

TEST_F(AbuseTest, JsonRoutesIgnoreRangeAndRangeNeverBeatsTheHostCheck) {
  for (const std::string range :
       {"bytes=5-1", "items=0-1", "bytes=0-0", "bytes=99999999999999999999-",
        "bytes=-99999999999999999999", "bytes=x"}) {
    auto res = client().Get("/api/health", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->body, "{\"status\":\"ok\"}") << range;
    EXPECT_FALSE(res->has_header("Content-Range")) << range;
    const std::string raw = test::send_raw(
        server.port(), "GET /api/health HTTP/1.1\r\nHost: evil.example\r\nRange: " + range +
                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::raw_status(raw), 403) << range;
  }
}

TEST_F(AbuseTest, PagesCannotBeFramedBySites) {
  auto res = client().Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "frame-ancestors 'self' " + settings.frontend_origin);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(AbuseTest, CrossSiteStateChangesAreRefusedWithoutOriginToo) {
  struct Case {
    std::string method, site, origin;
    int status;  // 403 refused; 404 reached routing
  };
  std::vector<Case> cases;
  for (const std::string m : {"POST", "PUT", "PATCH", "DELETE"}) {
    cases.push_back({m, "cross-site", "", 403});
    cases.push_back({m, "Cross-Site", "", 403});
    cases.push_back({m, "cross-site", settings.frontend_origin, 404});  // the front end, elsewhere
    cases.push_back({m, "same-site", "", 404});
    cases.push_back({m, "same-origin", "", 404});
    cases.push_back({m, "none", "", 404});
  }
  cases.push_back({"GET", "cross-site", "", 404});  // reading is not refused
  for (const auto& c : cases) {
    std::string extra =
        "Sec-Fetch-Site: " + c.site + "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (!c.origin.empty()) extra += "Origin: " + c.origin + "\r\n";
    const std::string raw = test::send_raw(server.port(), head(c.method, "/api/nothing", extra));
    EXPECT_EQ(test::raw_status(raw), c.status) << c.method << " " << c.site << " " << c.origin;
  }
}

TEST_F(AbuseTest, PreflightFromTheServersOwnOriginIsAnswered) {
  for (const std::string& origin :
       {"http://" + host(), "http://localhost:" + std::to_string(server.port())}) {
    auto res = client().Options("/api/clips/x", {{"Origin", origin},
                                                 {"Access-Control-Request-Method", "PATCH"}});
    ASSERT_TRUE(res) << origin;
    EXPECT_EQ(res->status, 200) << origin;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("PATCH"),
              std::string::npos);
  }
}

TEST_F(AbuseTest, UnfinishedRendersAreNotServed) {
  test::write_file(dir / "outputs" / "c1.partial.mp4", "half a render");
  test::write_file(dir / "outputs" / "c2.mp4", "a clip");
  for (const std::string name : {"c1.partial.mp4", "c1%2Epartial.mp4"}) {
    auto res = client().Get("/outputs/" + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 404) << name;
    EXPECT_EQ(res->body.find("half"), std::string::npos) << name;
  }
  auto clip = client().Get("/outputs/c2.mp4");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, "a clip");
}

// --- the real program --------------------------------------------------------------------------

TEST(AccessLog, RequestTextIsEscapedAndRefusalsAreLogged) {
  test::PackagedTarnwick app;
  app.start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(test::PACKAGED_PORT) + "\r\n";
  // An escape sequence that would clear the terminal, a bell, a byte that is not UTF-8, and a
  // quote and a backslash that would end or fake the quoted request.
  const std::string target = "/x\x1b[2J\x07\xff\"y\\z";
  const Exchange e = converse(
      test::PACKAGED_PORT, "GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(test::raw_status(e.text), 404) << e.text;
  const Exchange big = converse(test::PACKAGED_PORT, "PUT /big HTTP/1.1\r\n" + host +
                                                         "Content-Length: 536870912\r\n\r\n");
  EXPECT_EQ(test::raw_status(big.text), 413) << big.text;
  EXPECT_EQ(app.shutdown(), 0);

  const std::string log = app.server_log();
  EXPECT_NE(log.find("\"GET /x\\x1b[2J\\x07\\xff\\x22y\\\\z HTTP/1.1\" 404"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_EQ(log.find('\xff'), std::string::npos);
  EXPECT_NE(log.find("\"PUT /big HTTP/1.1\" 413"), std::string::npos) << log;
}

// Resident memory of process `pid` ("VmRSS", or "VmHWM" for its peak), in KiB.
long process_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST(HighlightMemory, LargeRequestsAtOnceStayBoundedAndAreGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator holds freed blocks in quarantine (256 MB) to catch late uses:
  // what the process keeps says nothing about ours there.
  GTEST_SKIP() << "memory figures are the release build's";
#endif
  test::PackagedTarnwick app;
  app.start();
  // A long talk's request of some 24 MiB: segments, then loudness spikes.
  std::string body = "{\"video_duration\": 36000.0, \"transcript_segments\": [";
  for (int i = 0; body.size() < 8u * 1024 * 1024; ++i)
    body += std::string(i ? "," : "") + "{\"start\": " + std::to_string(i * 2.5) +
            ", \"end\": " + std::to_string(i * 2.5 + 2) + ", \"text\": \"said here " +
            std::to_string(i) + "\"}";
  body += "], \"energy_spikes\": [";
  for (int i = 0; body.size() < 24u * 1024 * 1024; ++i)
    body += std::string(i ? "," : "") + "{\"start_time\": " + std::to_string(i * 0.1) +
            ", \"end_time\": " + std::to_string(i * 0.1 + 0.05) +
            ", \"peak_db\": -3.5, \"z_score\": 2.25}";
  body += "]}";
  const long before = process_kib(app.pid(), "VmRSS");
  std::ofstream("/proc/" + std::to_string(app.pid()) + "/clear_refs") << "5";  // resets the peak
  std::vector<std::thread> clients;
  std::vector<int> codes(4, 0);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      auto c = app.client();
      c.set_read_timeout(120, 0);
      c.set_write_timeout(120, 0);
      auto res = c.Post("/v1/highlights", body, "application/json");
      codes[i] = res ? res->status : -1;
    });
  for (auto& t : clients) t.join();
  const long peak = process_kib(app.pid(), "VmHWM");
  EXPECT_EQ(codes, std::vector<int>(4, 200));
  // A whole tree of each took some 20 times its size, all four at once, and kept most of it.
  EXPECT_LT(peak - before, 400 * 1024) << before << " KiB before, peak " << peak << " KiB";
  std::this_thread::sleep_for(1s);
  const long after = process_kib(app.pid(), "VmRSS");
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(app.shutdown(), 0);
}

}  // namespace
