// Host, Origin, Sec-Fetch-Site and pre-flight rules, one row per case.
#include "app/http/request_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace tarnwick;

namespace {

// The port decides which Host values and which own origins count; the front end is the one
// accepted origin on another port.
const SiteRules SITE{8000, "http://localhost:5173"};
const std::string FRONT = "http://localhost:5173";
const std::string OWN = "http://127.0.0.1:8000";

TEST(RequestRules, EachRequestIsPassedRefusedOrPreflighted) {
  using K = RuleVerdict::Kind;
  struct Case {
    std::string name, method;
    // Holds one entry per Host header. None is refused, and so are two, even when they are equal.
    std::vector<std::string> hosts;
    std::string origin, fetch_site;
    // Set apart from the method, because an OPTIONS request that does not ask for a pre-flight is
    // judged like a read and passes from any origin.
    bool preflight;
    K kind;
    int status;
  };
  const std::vector<std::string> host = {"127.0.0.1:8000"};
  // The host is judged first, so a pre-flight on a bad host gets 403 although a bad origin alone
  // would give it 400. Reads pass even from other sites. A write passes with no origin, its own or
  // the front end's, but a cross-site mark refuses it unless the origin is the front end's.
  const std::vector<Case> cases = {
      {"plain read", "GET", host, "", "", false, K::PASS, 200},
      {"localhost", "GET", {"LocalHost:8000"}, "", "", false, K::PASS, 200},
      {"no host", "GET", {}, "", "", false, K::REFUSE, 403},
      {"two hosts", "GET", {"127.0.0.1:8000", "127.0.0.1:8000"}, "", "", false, K::REFUSE, 403},
      {"rebound name", "GET", {"evil.example:8000"}, "", "", false, K::REFUSE, 403},
      {"other port", "GET", {"127.0.0.1:8001"}, "", "", false, K::REFUSE, 403},
      {"no port", "GET", {"127.0.0.1"}, "", "", false, K::REFUSE, 403},
      {"script post", "POST", host, "", "", false, K::PASS, 200},
      {"own page post", "POST", host, OWN, "same-origin", false, K::PASS, 200},
      {"front end post", "PATCH", host, FRONT, "cross-site", false, K::PASS, 200},
      {"other site post", "POST", host, "http://evil.example", "", false, K::REFUSE, 403},
      {"other site delete", "DELETE", host, "null", "", false, K::REFUSE, 403},
      {"cross-site without origin", "PUT", host, "", "cross-site", false, K::REFUSE, 403},
      {"cross-site in capitals", "DELETE", host, "", "Cross-Site", false, K::REFUSE, 403},
      {"own origin marked cross-site", "POST", host, OWN, "cross-site", false, K::REFUSE, 403},
      {"same-site", "POST", host, "", "same-site", false, K::PASS, 200},
      {"none", "POST", host, "", "none", false, K::PASS, 200},
      {"cross-site read", "GET", host, "http://evil.example", "cross-site", false, K::PASS, 200},
      {"front end pre-flight", "OPTIONS", host, FRONT, "", true, K::PREFLIGHT, 200},
      {"own pre-flight", "OPTIONS", host, "http://localhost:8000", "", true, K::PREFLIGHT, 200},
      {"other pre-flight", "OPTIONS", host, "http://evil.example", "", true, K::REFUSE, 400},
      {"pre-flight on a bad host", "OPTIONS", {"evil.example"}, FRONT, "", true, K::REFUSE, 403},
      {"options without the ask", "OPTIONS", host, "http://evil.example", "", false, K::PASS, 200},
  };
  for (const auto& c : cases) {
    // The views point into the strings of this row, which outlive the call.
    std::vector<std::string_view> hosts(c.hosts.begin(), c.hosts.end());
    const RuleVerdict v =
        check_request({c.method, hosts, c.origin, c.fetch_site, c.preflight, "X-A"}, SITE);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.status, c.status) << c.name;
  }
}

TEST(RequestRules, PreflightsAllowEveryMethodAndTheAskedHeaders) {
  const std::vector<std::string_view> hosts = {"127.0.0.1:8000"};
  const RuleVerdict v = check_request({"OPTIONS", hosts, FRONT, "", true, "Content-Type"}, SITE);
  ASSERT_EQ(v.kind, RuleVerdict::Kind::PREFLIGHT);
  // The asked header is echoed back. The age is in seconds, so a browser may reuse the answer for
  // ten minutes. The lists are compared whole, so order matters too.
  const HeaderList expected = {
      {"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Access-Control-Max-Age", "600"}};
  EXPECT_EQ(v.headers, expected);
}

TEST(RequestRules, AnswersAllowOnlyTrustedOriginsAndForbidFraming) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{FRONT, true},
                                         {OWN, true},
                                         {"http://localhost:8000", true},
                                         {"http://evil.example", false},
                                         {"", false}}) {
    const HeaderList h = answer_headers(c.origin, SITE);
    // The header has to repeat the origin of the request itself: a request from OWN must not be
    // answered with FRONT.
    const bool allowed = std::find(h.begin(), h.end(),
                                   std::pair<std::string, std::string>(
                                       "Access-Control-Allow-Origin", c.origin)) != h.end();
    EXPECT_EQ(allowed, c.allowed) << c.origin;
    // The framing headers are expected in every row, also where the origin is unknown or empty.
    // The page may be framed by itself and by the front end.
    EXPECT_NE(std::find(h.begin(), h.end(),
                        std::pair<std::string, std::string>(
                            "Content-Security-Policy", "frame-ancestors 'self' " + FRONT)),
              h.end());
    // SAMEORIGIN cannot name the front end, but browsers that understand frame-ancestors follow
    // that and ignore this header.
    EXPECT_NE(std::find(h.begin(), h.end(),
                        std::pair<std::string, std::string>("X-Frame-Options", "SAMEORIGIN")),
              h.end());
  }
}

}  // namespace
