/*
 * Checks the client that posts a transcript and its loud moments to the highlight service and
 * turns the answer into highlights, along with the JSON text written for a list of highlights.
 * Most tests start a local server, point the global settings at it, call select_highlights and
 * compare the recorded request, the result or the error text. The service address and the timeout
 * are shared by the whole process, so the fixture puts both back after each of its tests. Servers
 * capture test variables by reference, so those variables must be declared before the server.
 */
#include "app/highlights/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "app/config.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using test::HttpTestServer;

// What the test service saw of the one request it got.
struct Seen {
  // The handler fills the fields on a server thread and holds this lock while it does. A second
  // request would overwrite the texts; only `requests` would show that it came.
  std::mutex mutex;
  int requests = 0;
  std::string method, path, body, content_type;
};

// A service that records the request and answers with a fixed status and body.
std::function<void(httplib::Server&)> answering(Seen& seen, int status, std::string body,
                                                std::string route = "/v1/highlights") {
  // Status, body and route are copied into both lambdas, because the parameters are gone by the
  // time a request arrives. `seen` is held by reference and must outlive the server.
  return [&seen, status, body, route](httplib::Server& s) {
    s.Post(route, [&seen, status, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      ++seen.requests;
      seen.method = req.method;
      seen.path = req.path;
      seen.body = req.body;
      seen.content_type = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
}

// Turns a thrown error into its text, so that tests can compare messages. Other exception types
// pass through and fail the test; a call that throws nothing yields "(no error)", which matches no
// expected message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Saves the service address before a test and restores it afterwards. The timeout is set back to
// the fixed 120 s that DefaultTimeoutIsTwoMinutes expects, so the tests may run in any order.
class HighlightSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_url_ = settings.highlight_service_url; }
  void TearDown() override {
    settings.highlight_service_url = saved_url_;
    set_highlight_timeout(std::chrono::seconds(120));
  }
  std::string saved_url_;
};

// One segment with word times and one without, to cover both shapes in the request. The texts
// carry leading spaces, non-ASCII letters and quotes, which must arrive unaltered.
Transcript two_segments() {
  Transcript t;
  TranscriptSegment a;
  a.start = 0.5;
  a.end = 2.25;
  a.text = " Hello there.";
  a.words = {{0.5, 1.0, " Hello"}, {1.0, 2.25, " there."}};
  TranscriptSegment b;
  b.start = 3.0;
  b.end = 4.0;
  b.text = " Grüße ✓ \"quoted\"";
  t.segments = {a, b};
  return t;
}

TEST_F(HighlightSelectorTest, DefaultTimeoutIsTwoMinutes) {
  EXPECT_EQ(highlight_timeout(), std::chrono::milliseconds(120'000));
}

TEST_F(HighlightSelectorTest, SendsTheExactBodyAndReadsTheAnswer) {
  Seen seen;
  // The answer mixes whole and fractional numbers, holds members the client does not know
  // ("model", "extra") and gives one score as 87.0. All of this must be accepted, and 87.0 must
  // read as the integer 87.
  const std::string answer = R"({"model": "x", "highlights": [
      {"start_time": 1.5, "end_time": 20, "title": "Grüße", "reason": "loud", "virality_score": 87,
       "extra": [1, 2]},
      {"start_time": 30, "end_time": 45.25, "title": "", "reason": "", "virality_score": 87.0}]})";
  HttpTestServer server(answering(seen, 200, answer));
  settings.highlight_service_url = server.base();

  // -31.52734375 is an exact binary fraction (135/256 after the point), so its JSON text has no
  // rounding digits and can be compared literally.
  const std::vector<EnergySpike> spikes = {{12.0, 13.0, -31.52734375, 2.5}};
  const auto highlights = select_highlights(two_segments(), spikes, 123.5);

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/highlights");
  EXPECT_EQ(seen.content_type, "application/json");
  // Comparing the whole text fixes the member order, the lack of spaces, "12.0" rather than "12"
  // for whole numbers, and UTF-8 left unescaped. The second segment has no word times, so its
  // "words" member is left out instead of sent empty.
  EXPECT_EQ(seen.body,
            R"({"video_duration":123.5,"transcript_segments":[)"
            R"({"start":0.5,"end":2.25,"text":" Hello there.","words":[)"
            R"({"start":0.5,"end":1.0,"text":" Hello"},{"start":1.0,"end":2.25,"text":" there."}]},)"
            R"({"start":3.0,"end":4.0,"text":" Grüße ✓ \"quoted\""}],)"
            R"("energy_spikes":[{"start_time":12.0,"end_time":13.0,"peak_db":-31.52734375,"z_score":2.5}]})");

  ASSERT_EQ(highlights.size(), 2u);
  EXPECT_EQ(highlights[0].start_time, 1.5);
  EXPECT_EQ(highlights[0].end_time, 20.0);
  EXPECT_EQ(highlights[0].title, "Grüße");
  EXPECT_EQ(highlights[0].reason, "loud");
  EXPECT_EQ(highlights[0].virality_score, 87);
  EXPECT_EQ(highlights[1].start_time, 30.0);
  EXPECT_EQ(highlights[1].end_time, 45.25);
  EXPECT_EQ(highlights[1].virality_score, 87);
}

TEST_F(HighlightSelectorTest, EmptyInputsAndEmptyAnswer) {
  Seen seen;
  HttpTestServer server(answering(seen, 200, R"({"highlights": []})"));
  settings.highlight_service_url = server.base();

  // An empty transcript is still sent, with both lists present as []. An empty list of highlights
  // in the answer is a valid result, not an error.
  EXPECT_TRUE(select_highlights(Transcript{}, {}, 10.0).empty());
  EXPECT_EQ(seen.body,
            R"({"video_duration":10.0,"transcript_segments":[],"energy_spikes":[]})");
}

TEST_F(HighlightSelectorTest, PassesOddHighlightsOnUnchanged) {
  // Overlapping, reversed (end before start) and past the video's end: the client applies no
  // rules of its own and keeps the service's order.
  Seen seen;
  HttpTestServer server(answering(seen, 200, R"({"highlights": [
      {"start_time": 50, "end_time": 80, "title": "b", "reason": "r", "virality_score": 10},
      {"start_time": 40, "end_time": 60, "title": "a", "reason": "r", "virality_score": 90},
      {"start_time": 30, "end_time": 20, "title": "rev", "reason": "r", "virality_score": -5},
      {"start_time": 95, "end_time": 500, "title": "past", "reason": "r", "virality_score": 1000}]})"));
  settings.highlight_service_url = server.base();

  const auto h = select_highlights(two_segments(), {}, 100.0);
  ASSERT_EQ(h.size(), 4u);
  // Start and end pairs in the order of the answer: 50 stays ahead of 40, and 30-20 stays
  // reversed.
  const double expected[][2] = {{50, 80}, {40, 60}, {30, 20}, {95, 500}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(h[i].start_time, expected[i][0]) << i;
    EXPECT_EQ(h[i].end_time, expected[i][1]) << i;
  }
  // Negative and very large scores come through without clamping.
  EXPECT_EQ(h[2].virality_score, -5);
  EXPECT_EQ(h[3].virality_score, 1000);
}

TEST_F(HighlightSelectorTest, ErrorStatusNamesStatusAndUrl) {
  Seen seen;
  HttpTestServer server(answering(seen, 503, R"({"detail": "model overloaded"})"));
  settings.highlight_service_url = server.base();

  // The message has to carry the status, the full request address and the service's own
  // explanation, so a failed job can be traced from its error alone.
  const std::string message = error_of([] { select_highlights(Transcript{}, {}, 1.0); });
  EXPECT_NE(message.find("503"), std::string::npos) << message;
  EXPECT_NE(message.find(server.base() + "/v1/highlights"), std::string::npos) << message;
  EXPECT_NE(message.find("model overloaded"), std::string::npos) << message;
  EXPECT_EQ(seen.requests, 1);  // no retry
}

TEST_F(HighlightSelectorTest, RedirectIsNotFollowed) {
  // Counted on a server thread and read by the test, hence atomic.
  std::atomic<int> followed{0};
  HttpTestServer server([&](httplib::Server& s) {
    s.Post("/v1/highlights", [](const httplib::Request&, httplib::Response& res) {
      // Status 307 tells a client to repeat the same method and body, so one that followed it
      // would post to /elsewhere and be counted there.
      res.set_redirect("/elsewhere", 307);
    });
    s.Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
      ++followed;
      res.set_content(R"({"highlights": []})", "application/json");
    });
  });
  settings.highlight_service_url = server.base();

  const std::string message = error_of([] { select_highlights(Transcript{}, {}, 1.0); });
  EXPECT_NE(message.find("307"), std::string::npos) << message;
  EXPECT_EQ(followed.load(), 0);
}

TEST_F(HighlightSelectorTest, ConnectionRefusedIsUnreachable) {
  // A port that was just free: bind, learn the number, close.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the address leaves port 0, which makes the system pick a free port on bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port that bind chose; it comes in network byte order, hence ntohs below.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // With the socket closed and nothing listening on the port, a connection attempt is refused at
  // once instead of running into the timeout.
  close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  settings.highlight_service_url = base;

  // The whole message is compared: it names the base address without the request path, unlike the
  // message for an error status.
  EXPECT_EQ(error_of([] { select_highlights(Transcript{}, {}, 1.0); }),
            "Highlight service unreachable at " + base + ": " +
                httplib::to_string(httplib::Error::Connection));
}

TEST_F(HighlightSelectorTest, SlowServiceTimesOutAsUnreachable) {
  // Declared before the server, so that the mutex, condition variable and flag still exist while
  // its handler is waiting on them.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  HttpTestServer server([&](httplib::Server& s) {
    s.Post("/v1/highlights", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      // Holds the answer back until the test releases it. The 10 s bound is far above the 300 ms
      // timeout below, so the client gives up first, yet the handler cannot hang forever.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      res.set_content(R"({"highlights": []})", "application/json");
    });
  });
  settings.highlight_service_url = server.base();
  set_highlight_timeout(std::chrono::milliseconds(300));

  const std::string message = error_of([] { select_highlights(Transcript{}, {}, 1.0); });
  {
    // Set under the lock, so the waiting handler cannot miss it between testing the flag and going
    // to sleep. Releasing it lets the server finish without sitting out the 10 s.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The connection itself succeeded and the answer never came, so the cause is Read and not
  // Connection.
  EXPECT_EQ(message, "Highlight service unreachable at " + server.base() + ": " +
                         httplib::to_string(httplib::Error::Read));
}

TEST_F(HighlightSelectorTest, MalformedAnswersFail) {
  struct Case {
    const char* body;
    // Just enough of the message to show which rule refused the answer.
    const char* expected;  // part of the message
  };
  // The cases go from broken JSON through wrong structure and missing members to wrong types and
  // ranges. 1e999 does not fit a double, so it already fails in the parser as "not JSON". 87.5 is
  // refused as a non-integer, while 1e30 is whole but too big for the score's integer type and
  // gets its own message. That last case also shows that highlights are counted from 0, since the
  // faulty second one is "highlight 1".
  const Case cases[] = {
      {"<html>oops</html>", "not JSON"},
      {"", "not JSON"},
      {R"({"highlights": [{"start_time": 1e999}]})", "not JSON"},
      {"[]", "lacks 'highlights'"},
      {"{}", "lacks 'highlights'"},
      {R"({"highlights": {}})", "not an array"},
      {R"({"highlights": [3]})", "highlight 0 is not an object"},
      {R"({"highlights": [{"end_time": 2, "title": "t", "reason": "r", "virality_score": 1}]})",
       "highlight 0 lacks 'start_time'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "reason": "r", "virality_score": 1}]})",
       "lacks 'title'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "virality_score": 1}]})",
       "lacks 'reason'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": "r"}]})",
       "lacks 'virality_score'"},
      {R"({"highlights": [{"start_time": "1", "end_time": 2, "title": "t", "reason": "r", "virality_score": 1}]})",
       "non-number 'start_time'"},
      {R"({"highlights": [{"start_time": 1, "end_time": null, "title": "t", "reason": "r", "virality_score": 1}]})",
       "non-number 'end_time'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": 5, "reason": "r", "virality_score": 1}]})",
       "non-text 'title'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": ["r"], "virality_score": 1}]})",
       "non-text 'reason'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": "r", "virality_score": 87.5}]})",
       "non-integer 'virality_score'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": "r", "virality_score": "87"}]})",
       "non-integer 'virality_score'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": "r", "virality_score": true}]})",
       "non-integer 'virality_score'"},
      {R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t", "reason": "r", "virality_score": 1},
                          {"start_time": 1, "end_time": 2, "title": "t", "reason": "r", "virality_score": 1e30}]})",
       "highlight 1 has an out-of-range 'virality_score'"},
  };
  // A new server for each case, as the answer is fixed when the server is made. The failure text
  // names the body that was sent.
  for (const auto& c : cases) {
    Seen seen;
    HttpTestServer server(answering(seen, 200, c.body));
    settings.highlight_service_url = server.base();
    const std::string message = error_of([] { select_highlights(Transcript{}, {}, 1.0); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.body << " -> " << message;
  }
}

TEST_F(HighlightSelectorTest, BaseUrlForms) {
  Seen seen;
  // Only the prefixed route exists here, so a client that dropped "/svc" would get an error status
  // instead of the empty list.
  HttpTestServer server(answering(seen, 200, R"({"highlights": []})", "/svc/v1/highlights"));

  // A path prefix and a trailing slash are kept and trimmed; the scheme's case does not matter.
  settings.highlight_service_url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/svc/";
  EXPECT_TRUE(select_highlights(Transcript{}, {}, 1.0).empty());
  EXPECT_EQ(seen.path, "/svc/v1/highlights");

  // In turn: a scheme other than HTTP, no scheme, no host, a port above 65535, a port with a
  // letter in it, a user name and a query. Each has to fail as an unreachable service that names
  // the address just as it was configured.
  for (const char* bad : {"ftp://127.0.0.1:1", "127.0.0.1:8000", "http://", "http://host:99999",
                          "http://host:80x", "http://user@host", "http://host/?q=1"}) {
    settings.highlight_service_url = bad;
    const std::string message = error_of([] { select_highlights(Transcript{}, {}, 1.0); });
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix; the reason after it is left open.
    EXPECT_EQ(message.rfind(std::string("Highlight service unreachable at ") + bad + ": ", 0), 0u)
        << message;
  }
}

TEST_F(HighlightSelectorTest, HttpsChecksTheCertificate) {
  test::TempDir dir;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // The certificate names the IP address as a subjectAltName because the client connects by
  // address. -nodes leaves the key without a passphrase, so the server can load it unattended. If
  // the command fails, the test is skipped.
  if (test::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"}) != 0)
    GTEST_SKIP() << "the openssl program is not available";

  // The same highlight route as in the plain tests, but served over TLS with the new certificate
  // and key.
  test::BasicHttpTestServer<httplib::SSLServer> server(
      [](httplib::SSLServer& s) {
        s.Post("/v1/highlights", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"highlights": [{"start_time": 1, "end_time": 2, "title": "t",
                              "reason": "r", "virality_score": 5}]})",
                          "application/json");
        });
      },
      cert.c_str(), key.c_str());
  settings.highlight_service_url = server.base("https");

  // A self-signed certificate that nobody trusts is refused.
  EXPECT_EQ(error_of([] { select_highlights(Transcript{}, {}, 1.0); }),
            "Highlight service unreachable at " + server.base("https") + ": " +
                httplib::to_string(httplib::Error::SSLServerVerification));

  // Trusted through OpenSSL's standard variable, the same certificate is accepted.
  ASSERT_EQ(setenv("SSL_CERT_FILE", cert.c_str(), 1), 0);
  // The same process was refused a moment ago, so this succeeds only if the trusted certificates
  // are looked up again for the new call.
  const auto h = select_highlights(Transcript{}, {}, 1.0);
  // The variable affects the whole process. It is cleared before the checks, because a failing
  // ASSERT leaves the test at once and later tests would still see it.
  unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].virality_score, 5);
}

TEST(HighlightsJson, EscapesNonAsciiAndKeepsMemberOrder) {
  // An empty list is written as a bare [] with no line break inside.
  EXPECT_EQ(highlights_to_json({}), "[]");
  const std::vector<Highlight> h = {{12.0, 27.5, "Grüße 🎉", "Picked \"for\" fun.", 87}};
  // Two-space indentation, with start_time ahead of end_time; sorting members by name would swap
  // them. Unlike the request body, this text is pure ASCII.
  EXPECT_EQ(highlights_to_json(h),
            "[\n"
            "  {\n"
            "    \"start_time\": 12.0,\n"
            "    \"end_time\": 27.5,\n"
            "    \"title\": \"Gr\\u00fc\\u00dfe \\ud83c\\udf89\",\n"
            "    \"reason\": \"Picked \\\"for\\\" fun.\",\n"
            "    \"virality_score\": 87\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace tarnwick
