/*
 * Tests the HTTP application end to end, through a live server on loopback. Requests go out
 * through the httplib client, or through test::send_raw and raw_get where the exact bytes on the
 * wire matter. HttpAppTest covers routing, origin and host checks, framing and listening;
 * OutputsTest adds a tree of clips and links to it; FrontEndTest writes a site first and then
 * starts its own server on it. The server runs in the test's own process and reads the global
 * `settings`, so a test that changes them has to put them back. The shutdown test is the
 * exception: it serves from a child process, because the endpoint ends the process it runs in.
 */
#include "app/http_app.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/models/job.h"
#include "app/worker/queue.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Builds n reproducible bytes in which a misplaced block shows up. `i * 7` alone would repeat
// every 256 bytes; the `i / 251` term shifts it, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff
// = 1. The whole pattern repeats only after 251 * 256 = 64,256 bytes, which matches no
// power-of-two buffer size.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class HttpAppTest : public test::LiveServerTest {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // A raw request with the right Host, closing the connection after the answer.
  std::string raw_get(const std::string& target, const std::string& method = "GET") {
    // The target is copied into the request line untouched, so dot segments, backslashes and
    // percent escapes reach the server as written.
    return test::send_raw(server.port(), method + " " + target + " HTTP/1.1\r\nHost: " + host() +
                                             "\r\nConnection: close\r\n\r\n");
  }
};

TEST_F(HttpAppTest, HealthAnswersWhileTheWorkerIsBusy) {
  std::promise<void> started, release;
  // The task captures its own copy of the shared future, so the state it waits on stays alive even
  // if the worker wakes after this test body has returned.
  auto gate = release.get_future().share();
  enqueue("process_video", [&started, gate](const std::string&) {
    started.set_value();
    gate.wait();
  }, new_id());
  // Without this wait the health request could be answered before the worker has picked up the
  // task, and the test would prove nothing.
  started.get_future().wait();
  auto res = client().Get("/api/health");
  // The worker is let go before the first ASSERT, because a failing ASSERT returns from the test
  // at once.
  release.set_value();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"status", "ok"}}));
}

// With no front end to serve, a path that no route takes gets a JSON 404, and so does `/outputs/`,
// which names the tree and no file in it. The request for /api/jobs at the end shows that real
// routes still answer; its list is empty because nothing has been uploaded.
TEST_F(HttpAppTest, UnknownPathsAre404WhileTheApiWorksWithoutAFrontEnd) {
  for (const char* path : {"/", "/index.html", "/api/nothing", "/outputs/"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(json::parse(res->body), json({{"detail", "Not Found"}})) << path;
  }
  auto post = client().Post("/api/nothing", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  auto jobs = client().Get("/api/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200);
  EXPECT_EQ(jobs->body, "[]");
}

TEST_F(HttpAppTest, APostWithoutContentLengthIsAnsweredAtOnce) {
  // curl -X POST sends neither Content-Length nor a body.
  const std::string raw = test::send_raw(
      server.port(), "POST /api/nothing HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 2000ms);
  // A 404 means the request got as far as routing: a POST without framing headers counts as one
  // with an empty body, instead of keeping the server waiting for bytes that never come.
  EXPECT_EQ(test::raw_status(raw), 404) << raw;
}

TEST_F(HttpAppTest, FailuresInsideHandlersBecomeJsonWithoutLeakingTheirText) {
  const std::string saved = settings.database_url;
  // SQLite does not create missing folders, so opening this database fails inside the handler. The
  // server shares this process and its `settings`, so the change reaches it while it runs.
  settings.database_url = "sqlite:///" + (dir / "no" / "such" / "dir" / "x.db").string();
  auto res = client().Get("/api/jobs");
  // Restored before the ASSERT below, which would otherwise return early and leave the broken path
  // in place for later tests.
  settings.database_url = saved;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(json::parse(res->body), json({{"detail", "Internal Server Error"}}));
  // When no exception handler is set, cpp-httplib can put a handler's exception text into an
  // EXCEPTION_WHAT header, so header names and values are searched as well as the body.
  for (const auto& [name, value] : res->headers) {
    EXPECT_EQ(value.find("no/such"), std::string::npos) << name << ": " << value;
    EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name;
  }
}

TEST_F(HttpAppTest, CrossOriginHeadersOnlyForTheFrontEndOrigin) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  // An origin is scheme, host and port together, so localhost on another port is foreign. Browsers
  // send `null` for opaque origins such as sandboxed frames, so it must not be granted access
  // either.
  const std::vector<Case> cases = {
      {settings.frontend_origin, true},
      {"http://evil.example", false},
      {"http://localhost:3001", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto res = client().Get("/api/jobs", {{"Origin", c.origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.origin;  // reading is not refused; the browser hides it
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    if (c.allowed) {
      // The origin itself is echoed because browsers do not accept the wildcard `*` on requests
      // that carry credentials.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
    }
    // Error answers carry the same rule.
    auto missing = client().Get("/api/jobs/" + new_id(), {{"Origin", c.origin}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->has_header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
  }
}

TEST_F(HttpAppTest, PreflightFromTheFrontEndIsAnsweredAndOthersAreNot) {
  // The id belongs to no clip, yet 200 is expected: a preflight is judged by its headers, before
  // any clip is looked up.
  auto ok = client().Options("/api/clips/" + new_id(),
                             {{"Origin", settings.frontend_origin},
                              {"Access-Control-Request-Method", "PATCH"},
                              {"Access-Control-Request-Headers", "content-type, x-custom"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), settings.frontend_origin);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  // The requested header names come back exactly as sent, including one the application has no
  // special use for.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type, x-custom");

  // A refused preflight must carry no allow headers at all, since the browser decides by those
  // headers.
  auto refused = client().Options("/api/uploads", {{"Origin", "http://evil.example"},
                                                   {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Methods"));
}

TEST_F(HttpAppTest, ForeignOriginsCannotChangeState) {
  const std::string own = "http://" + host();
  struct Case {
    std::string method;
    std::string origin;  // "" = no Origin header
    int status;          // 403 refused; 404 reached routing (no such route)
  };
  std::vector<Case> cases;
  // Each method gets the same seven origins, 28 cases in all. Port 1 on the right address is still
  // foreign, while localhost with the server's port counts as its own origin even though Host says
  // 127.0.0.1. A request without Origin passes, because clients such as curl do not send one.
  for (const std::string m : {"POST", "PUT", "PATCH", "DELETE"}) {
    cases.push_back({m, "http://evil.example", 403});
    cases.push_back({m, "null", 403});
    cases.push_back({m, "http://127.0.0.1:1", 403});
    cases.push_back({m, settings.frontend_origin, 404});
    cases.push_back({m, own, 404});
    cases.push_back({m, "http://localhost:" + std::to_string(server.port()), 404});
    cases.push_back({m, "", 404});
  }
  for (const auto& c : cases) {
    std::string request = c.method + " /api/nothing HTTP/1.1\r\nHost: " + host() +
                           "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    const std::string raw = test::send_raw(server.port(), request + "\r\n");
    EXPECT_EQ(test::raw_status(raw), c.status) << c.method << " from " << c.origin << "\n" << raw;
  }
  // The shutdown endpoint in particular (if it ran, this process would end).
  auto res = client().Post("/api/shutdown", {{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body), json({{"detail", "Cross-origin request refused"}}));
}

TEST_F(HttpAppTest, ARefusedBodyIsNeverReadAsASecondRequest) {
  // A cross-site form post whose text body is itself a request. If the server answered the
  // outer request without reading the body and kept the connection, it would run the inner one.
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::string outer = "POST /api/shutdown HTTP/1.1\r\nHost: " + host() +
                            "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n";
  // The offset outer.size() is where the outer head ends and the inner request begins. No
  // `Connection: close` is sent, so the client does not itself rule out a second answer.
  const std::string raw = test::send_raw(server.port(), outer + inner, 1500ms, outer.size());
  EXPECT_EQ(test::raw_status(raw), 403) << raw;
  EXPECT_EQ(raw.find("\"status\":\"ok\""), std::string::npos) << raw;
  // The search starts at 5, past the start of the first status line, so a hit means the server
  // sent a second answer.
  EXPECT_EQ(raw.find("HTTP/1.1", 5), std::string::npos) << raw;
}

TEST_F(HttpAppTest, ABodyAHandlerStoppedReadingIsNeverReadAsASecondRequest) {
  // The upload endpoint stops reading at a part it refuses; the rest of the body stays unread.
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::string head_of_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n";
  // The inner request stands where the file's content belongs. A handler that stops after the
  // part's headers leaves exactly these bytes next in the stream, which is the worst place to
  // resume parsing.
  const std::string body = head_of_body + inner + "\r\n--XyZ--\r\n";
  const std::string outer = "POST /api/uploads HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string raw =
      test::send_raw(server.port(), outer + body, 1500ms, outer.size() + head_of_body.size());
  // The exact error code does not matter here, only that the upload is refused and that one answer
  // comes back.
  EXPECT_GE(test::raw_status(raw), 400) << raw;
  EXPECT_EQ(raw.find("\"status\":\"ok\""), std::string::npos) << raw;
  EXPECT_EQ(raw.find("HTTP/1.1", 5), std::string::npos) << raw;
}

TEST_F(HttpAppTest, ForeignHostsAreRefused) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host_lines;  // the Host header line(s), or none
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1\r\n", 403},
      {"Host: localhost.evil.example:" + port + "\r\n", 403},
      {"Host: \r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/api/health", "/outputs/x.mp4"}) {
      const std::string raw = test::send_raw(
          server.port(), "GET " + path + " HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
      // No file x.mp4 exists, so an accepted host gives 200 for the health path but 404 for the
      // clip path. A refused host gives 403 for both, which shows that the host check applies to
      // file requests too.
      const int expected = (c.status == 200 && path != "/api/health") ? 404 : c.status;
      EXPECT_EQ(test::raw_status(raw), expected) << path << " with " << c.host_lines << raw;
    }
  }
}

TEST_F(HttpAppTest, IdleKeepAliveConnectionsDoNotStarveNewRequests) {
  // Browsers keep idle connections open; each holds a server thread until it times out.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[1024];
    // Waiting for the answer makes sure the server has accepted and served this connection before
    // it counts as idle.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    idle.push_back(fd);
  }
  auto c = client();
  c.set_read_timeout(3, 0);  // the keep-alive time-out is 5 s: a starved request would wait it out
  auto res = c.Get("/api/health");
  // Closed before the ASSERT, so that a failure does not leave 40 descriptors open for the tests
  // that follow.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpAppTest, ASecondApplicationCannotListenOnTheSamePort) {
  HttpApp second(dir / "no-front-end");
  try {
    // The bind has to throw. With SO_REUSEPORT, which cpp-httplib's default socket options can
    // set, two listeners may share a port and the kernel splits connections between them.
    second.bind(server.port());
    FAIL() << "two servers listen on port " << server.port();
  } catch (const std::runtime_error& e) {
    // The message must name the address and port, so that whoever starts the program can tell what
    // is taken.
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(server.port())),
              std::string::npos) << e.what();
  }
}

// --- /outputs ------------------------------------------------------------------------------------

class OutputsTest : public HttpAppTest {
 protected:
  void SetUp() override {
    // 3 MiB + 17 is 3,145,745 bytes: large enough to need many reads, and not a multiple of any
    // usual block size, so the last piece is a short one.
    clip_bytes = pattern_bytes(3 * 1024 * 1024 + 17);
    test::write_file(dir / "outputs" / "clip.mp4", clip_bytes);
    test::write_file(dir / "secret.txt", "SECRET");
    test::write_file(dir / "outputs" / "sub" / "inner.mp4", "inner");
    test::write_file(dir / "outputs" / "empty.mp4", "");
    // A relative link resolves from its own folder, so this one leads from outputs/ up to
    // secret.txt. The next one reaches the same file by its absolute path.
    fs::create_symlink("../secret.txt", dir / "outputs" / "relative-link.mp4");
    fs::create_symlink(dir / "secret.txt", dir / "outputs" / "absolute-link.mp4");
    // Points at the root that holds outputs/, so `dir-link/secret.txt` contains no dot segment and
    // still leaves the tree.
    fs::create_directory_symlink(dir.path(), dir / "outputs" / "dir-link");
    fs::create_symlink("clip.mp4", dir / "outputs" / "alias.mp4");
  }
  std::string clip_bytes;
};

TEST_F(OutputsTest, ClipsAreStreamedWithTheirType) {
  auto res = client().Get("/outputs/clip.mp4");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on failure.
  EXPECT_TRUE(res->body == clip_bytes);
  auto alias = client().Get("/outputs/alias.mp4");  // a link that stays inside is fine
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->status, 200);
  EXPECT_EQ(alias->body.size(), clip_bytes.size());
  auto inner = client().Get("/outputs/sub/inner.mp4");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->body, "inner");
  auto empty = client().Get("/outputs/empty.mp4");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
  auto missing = client().Get("/outputs/" + new_id() + ".mp4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A folder is answered like a missing file, with no listing.
  auto dir_request = client().Get("/outputs/sub");
  ASSERT_TRUE(dir_request);
  EXPECT_EQ(dir_request->status, 404);
}

TEST_F(OutputsTest, RangeRequests) {
  const size_t n = clip_bytes.size();
  struct Case {
    std::string range;
    int status;
    // Both positions are inclusive, as in the Range header itself.
    size_t first, last;  // for 206
  };
  // With n = 3,145,745, the third case asks for bytes from 3,145,735 to far past the end and gets
  // 3,145,735 to 3,145,744, ten bytes: an end that is too large is clamped. A suffix longer than
  // the file gives the whole file, still as a 206. A start at n or later has no byte to give and
  // is a 416.
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=100-100", 206, 100, 100},
      {"bytes=" + std::to_string(n - 10) + "-" + std::to_string(n + 5000), 206, n - 10, n - 1},
      {"bytes=1000-", 206, 1000, n - 1},
      {"bytes=-500", 206, n - 500, n - 1},
      {"bytes=-" + std::to_string(n + 10), 206, 0, n - 1},
      {"bytes=" + std::to_string(n) + "-", 416, 0, 0},
      {"bytes=" + std::to_string(n + 100) + "-" + std::to_string(n + 200), 416, 0, 0},
      {"bytes=0-1,5-9", 200, 0, n - 1},  // several ranges: the whole file
      // Not satisfiable as written, or not understood: the whole file.
      {"bytes=5-1", 200, 0, n - 1},
      {"items=0-1", 200, 0, n - 1},
      {"bytes=x-", 200, 0, n - 1},
      // Numbers too long to hold are still positions, past the end of any file.
      {"bytes=99999999999999999999-", 416, 0, 0},
      {"bytes=0-99999999999999999999", 206, 0, n - 1},
      {"bytes=-99999999999999999999", 206, 0, n - 1},
  };
  for (const auto& c : cases) {
    auto res = client().Get("/outputs/clip.mp4", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                    std::to_string(n))
          << c.range;
      // The + 1 follows from the inclusive positions: `bytes=100-100` is one byte.
      EXPECT_TRUE(res->body == clip_bytes.substr(c.first, c.last - c.first + 1)) << c.range;
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    } else if (c.status == 416) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + std::to_string(n));
    } else {
      EXPECT_EQ(res->body.size(), n);
    }
  }
  // Ranges belong to files only: a JSON answer is never cut.
  auto jobs = client().Get("/api/jobs", {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200);
  EXPECT_EQ(jobs->body, "[]");
}

TEST_F(OutputsTest, HeadAndRevalidation) {
  auto head = client().Head("/outputs/clip.mp4");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD gives the length a GET would have, although its own body is empty.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(clip_bytes.size()));
  EXPECT_EQ(head->get_header_value("Content-Type"), "video/mp4");
  EXPECT_TRUE(head->body.empty());
  const std::string etag = head->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  auto same = client().Get("/outputs/clip.mp4", {{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_TRUE(same->body.empty());

  // Rendered again under the same name: new validator, and a stale If-Range gets the whole file.
  std::this_thread::sleep_for(10ms);
  // The pause gives the file a later modification time, and its size drops from 3,145,745 to 10
  // bytes, so a validator built from either one changes.
  test::write_file(dir / "outputs" / "clip.mp4", "new render");
  auto changed = client().Get("/outputs/clip.mp4", {{"If-None-Match", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "new render");
  // If-Range asks for the part only if the validator still matches. Answering 206 here would let a
  // client join bytes of two different renders.
  auto stale_range =
      client().Get("/outputs/clip.mp4", {{"Range", "bytes=0-2"}, {"If-Range", etag}});
  ASSERT_TRUE(stale_range);
  EXPECT_EQ(stale_range->status, 200);
  EXPECT_EQ(stale_range->body, "new render");
}

TEST_F(OutputsTest, NothingOutsideTheTreeCanBeRead) {
  // The last two targets leave an absolute path once the `/outputs/` prefix is taken off. That
  // matters because std::filesystem drops the left side when an absolute path is joined to it.
  const std::vector<std::string> targets = {
      "/outputs/../secret.txt",
      "/outputs/%2e%2e/secret.txt",
      "/outputs/..%2fsecret.txt",
      "/outputs/%2e%2e%2fsecret.txt",
      "/outputs/sub/../../secret.txt",
      "/outputs/sub%2finner.mp4",    // an encoded slash, even towards a file that exists
      "/outputs/sub%2Finner.mp4",
      "/outputs/..%5csecret.txt",
      "/outputs/..\\secret.txt",
      "/outputs/clip.mp4%00.html",   // NUL: the library once served this as text/html
      "/outputs/relative-link.mp4",
      "/outputs/absolute-link.mp4",
      "/outputs/dir-link/secret.txt",
      "/outputs//" + (dir / "secret.txt").string().substr(1),
      "/outputs/" + (dir / "secret.txt").string(),
  };
  for (const auto& t : targets) {
    const std::string raw = raw_get(t);
    // Refusals look like any missing file, so the answer does not reveal that something exists
    // outside the tree.
    EXPECT_EQ(test::raw_status(raw), 404) << t << "\n" << raw;
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(raw.find("text/html"), std::string::npos) << t;
  }
}

// --- the front end ---------------------------------------------------------------------------------

class FrontEndTest : public ::testing::Test {
 protected:
  // The server is held by pointer so that it can be created last, when the whole site is on disk.
  FrontEndTest() {
    const fs::path fe = dir / "frontend_dist";
    test::write_file(fe / "index.html", "<html>index</html>");
    test::write_file(fe / "404.html", "<html>lost</html>");
    test::write_file(fe / "assets" / "app.js", "console.log(1)");
    test::write_file(fe / "assets" / "app.css", "body{}");
    test::write_file(fe / "docs" / "index.html", "<html>docs</html>");
    test::write_file(dir / "secret.txt", "SECRET");
    fs::create_symlink("../secret.txt", fe / "leak.txt");
    server = std::make_unique<test::LiveServer>(dir.path());
  }
  std::string raw_get(const std::string& target) {
    return test::send_raw(server->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              std::to_string(server->port()) +
                                              "\r\nConnection: close\r\n\r\n");
  }
  // Declared before the server and therefore destroyed after it: the server goes away while its
  // folder object still exists.
  test::TempDir dir;
  std::unique_ptr<test::LiveServer> server;
};

TEST_F(FrontEndTest, IndexPagesTypesAnd404Page) {
  auto c = server->client();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // A folder serves its index.html with or without the trailing slash, and without a redirect.
  // /assets/ has no index page, so it gets the 404 page. With a front end present an unknown /api
  // path gets that page too, where HttpAppTest expects JSON.
  const std::vector<Case> cases = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/docs/", 200, "<html>docs</html>", "text/html; charset=utf-8"},
      {"/docs", 200, "<html>docs</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/app.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/missing.js", 404, "<html>lost</html>", "text/html; charset=utf-8"},
      {"/assets/", 404, "<html>lost</html>", "text/html; charset=utf-8"},
      {"/api/unknown", 404, "<html>lost</html>", "text/html; charset=utf-8"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.path;
  }
  // The API comes first.
  auto jobs = c.Get("/api/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200);
  EXPECT_EQ(jobs->body, "[]");
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 18 is the length of `<html>index</html>`: 6 + 5 + 7.
  EXPECT_EQ(head->get_header_value("Content-Length"), "18");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(FrontEndTest, NothingOutsideTheTreeCanBeRead) {
  // secret.txt lies one level above the site, so one step up reaches it from the root and two from
  // /assets. The last target names a file that exists, but an encoded slash is not accepted as a
  // separator.
  for (const std::string t : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                              "/assets/..%2f..%2fsecret.txt", "/leak.txt", "/index.html%00.js",
                              "/assets%2fapp.js"}) {
    const std::string raw = raw_get(t);
    EXPECT_EQ(test::raw_status(raw), 404) << t << "\n" << raw;
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << t;
  }
}

// Without a 404.html, the answer falls back to the JSON body used when there is no front end.
TEST(FrontEndWithout404Page, MissingFilesGetAPlain404) {
  test::TempDir dir;
  test::write_file(dir / "frontend_dist" / "index.html", "<html>index</html>");
  test::LiveServer server(dir.path());
  auto res = server.client().Get("/missing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body), json({{"detail", "Not Found"}}));
}

TEST(StartUp, RemovesWhatARunEndedMidWriteLeftAndKeepsFinishedFiles) {
  test::TempDir root;
  // Has to come first, because the paths below are built from the settings it points at the
  // scratch folder.
  test::use_scratch_settings(root.path());
  // `.partial` before the extension marks a file whose writing was never completed.
  const std::vector<fs::path> unfinished{settings.upload_dir / "a1.partial.mp4",
                                         settings.output_dir / "c1.partial.mp4",
                                         settings.work_dir / "a1" / "audio.partial.wav",
                                         settings.work_dir / "a1" / "transcript.partial.json"};
  // energy.json shares the folder a1 with two unfinished files and must survive, so the cleanup
  // has to work file by file.
  const std::vector<fs::path> finished{settings.upload_dir / "b2.mkv", settings.output_dir / "c2.mp4",
                                       settings.work_dir / "a1" / "energy.json"};
  fs::create_directories(settings.work_dir / "a1");
  for (const auto& p : unfinished) test::write_file(p, "cut short");
  for (const auto& p : finished) test::write_file(p, "complete");

  // Starting the application triggers the cleanup, so the files have to be in place before this
  // line.
  test::LiveServer server(root.path());
  for (const auto& p : unfinished) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : finished) EXPECT_EQ(test::read_file(p), "complete") << p;
}

// --- shutdown --------------------------------------------------------------------------------------

fs::path shutdown_report(pid_t test_process) {
  // Test and child meet in this folder: the test passes its own process id and the child passes
  // its parent's. The id also keeps runs at the same time apart.
  return fs::temp_directory_path() / ("tarnwick-shutdown-" + std::to_string(test_process));
}

// Runs in the death-test child: serve, start a task that never ends, ask for shutdown, note when
// the answer came, then wait for the end.
void run_server_and_shut_it_down() {
  const fs::path root = shutdown_report(::getppid());
  fs::create_directories(root);
  test::LiveServer server(root);
  std::promise<void> started;
  enqueue("process_video", [&started](const std::string&) {
    started.set_value();
    // The task never returns, so a shutdown that waited for the worker would hang and fail the
    // test.
    for (;;) std::this_thread::sleep_for(1s);
  }, new_id());
  started.get_future().wait();
  auto res = server.client().Post("/api/shutdown");
  // Taken before the report is written, so file work does not count. On Linux steady_clock is
  // shared by all processes, so the parent can compare this value with its own.
  const auto answered = std::chrono::steady_clock::now().time_since_epoch();
  {
    // The inner scope closes the stream and flushes it, because the process is about to end
    // without running this function's destructors.
    std::ofstream report(root / "report.txt");
    // Three lines: status, body, time. A status of 0 stands for a request that got no answer.
    report << (res ? res->status : 0) << "\n"
           << (res ? res->body : "") << "\n"
           << std::chrono::duration_cast<std::chrono::nanoseconds>(answered).count() << "\n";
  }
  // Returning would make EXPECT_EXIT fail, so the child waits here for the shutdown to end it.
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(Shutdown, AnswersThenEndsTheProcessWithCodeZeroHalfASecondLaterEvenMidTask) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, which
  // matters because the child starts threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path root = shutdown_report(::getpid());
  EXPECT_EXIT(run_server_and_shut_it_down(), ::testing::ExitedWithCode(0), "");
  const auto ended = std::chrono::steady_clock::now().time_since_epoch();
  std::ifstream report(root / "report.txt");
  int status = 0;
  std::string body;
  long long answered_ns = 0;
  std::string line;
  std::getline(report, line);
  // With no report the line is empty and atoi gives 0, which fails the status check below.
  status = std::atoi(line.c_str());
  std::getline(report, body);
  std::getline(report, line);
  answered_ns = std::atoll(line.c_str());
  // Removed once everything is read and before the checks, so a failing check leaves no folder
  // behind.
  fs::remove_all(root);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body), json({{"status", "shutting down"}}));
  // An answer at 10.0 s and an end at 10.5 s give 500 ms. The lower bound is 400 ms because the
  // child notes the time only once the answer has arrived, a little after the server sent it; the
  // upper bound leaves room for a busy machine.
  const auto after = std::chrono::nanoseconds(ended) - std::chrono::nanoseconds(answered_ns);
  EXPECT_GE(after, 400ms);
  EXPECT_LE(after, 3s);
}

}  // namespace
