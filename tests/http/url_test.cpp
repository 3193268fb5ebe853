/*
 * Runs tables of addresses through parse_http_url and parse_service_base. The first either returns
 * the parts of an address or throws a UrlError, whose message must contain the phrase given in the
 * row. The second reports a refusal as an empty optional and adds rules of its own on top. For
 * each base it accepts, host and port are compared with what parse_http_url gives for the same
 * text, so the two cannot drift apart.
 */
#include "app/http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "app/highlights/base_url.h"

using namespace tarnwick;

namespace {

// Every address the system dials (service bases, the hub's endpoint and its redirects) is read
// by this one parser; a row that fails names the part that is wrong.
TEST(HttpUrlParser, TakesAddressesApartOrSaysWhichPartIsWrong) {
  struct Case {
    std::string text;
    bool https;
    std::string host;
    int port;
    std::string target;
    std::string error;  // a part of the message; empty: accepted
  };
  // A missing port becomes 443 for https and 80 for http, and a missing path becomes "/", also in
  // front of a query: "?c=d" gives "/?c=d". The scheme is matched in any case, but the host keeps
  // its capitals. IPv6 hosts lose their brackets. Without brackets the host ends at the first
  // colon, so "a:b:c" has the port 'b:c'.
  const Case cases[] = {
      {"http://127.0.0.1:8000", false, "127.0.0.1", 8000, "/", ""},
      {"https://huggingface.co", true, "huggingface.co", 443, "/", ""},
      {"http://example.com", false, "example.com", 80, "/", ""},
      {"HTTPS://Example.com:8443/v1/", true, "Example.com", 8443, "/v1/", ""},
      {"http://[::1]:11434/v1", false, "::1", 11434, "/v1", ""},
      {"https://[2001:db8::2]/x", true, "2001:db8::2", 443, "/x", ""},
      {"http://host/a/b?c=d&e", false, "host", 80, "/a/b?c=d&e", ""},
      {"http://host?c=d", false, "host", 80, "/?c=d", ""},
      {"http://host:65535", false, "host", 65535, "/", ""},
      {"http://host:00080", false, "host", 80, "/", ""},
      {"ftp://host/x", false, "", 0, "", "does not start with http:// or https://"},
      {"127.0.0.1:8000", false, "", 0, "", "does not start with http:// or https://"},
      {"http:/host", false, "", 0, "", "does not start with http:// or https://"},
      {"", false, "", 0, "", "does not start with http:// or https://"},
      {"http://", false, "", 0, "", "the host is empty"},
      {"http:///v1", false, "", 0, "", "the host is empty"},
      {"http://:8000", false, "", 0, "", "the host is empty"},
      {"http://[]:8000", false, "", 0, "", "the host is empty"},
      {"http://host:", false, "", 0, "", "the port after ':' is empty"},
      {"http://host:/v1", false, "", 0, "", "the port after ':' is empty"},
      {"http://host:0", false, "", 0, "", "the port '0' is not a number from 1 to 65535"},
      {"http://host:65536", false, "", 0, "", "the port '65536' is not"},
      {"http://host:123456", false, "", 0, "", "the port '123456' is not"},
      {"http://host:8o", false, "", 0, "", "the port '8o' is not"},
      {"http://host:-1", false, "", 0, "", "the port '-1' is not"},
      {"http://a:b:c", false, "", 0, "", "the port 'b:c' is not"},
      {"http://[::1", false, "", 0, "", "no closing ']'"},
      {"http://[::1]8000", false, "", 0, "", "only ':port' may follow an IPv6 host"},
      {"http://[::1]:", false, "", 0, "", "the port after ':' is empty"},
      {"http://user@host", false, "", 0, "", "user part"},
      {"http://user:pw@host:80/x", false, "", 0, "", "user part"},
      {"http://host/a#frag", false, "", 0, "", "fragment"},
      {"http://host/a b", false, "", 0, "", "white space"},
      {" http://host", false, "", 0, "", "does not start with"},
      {"http://host\n", false, "", 0, "", "white space or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      const HttpUrl url = parse_http_url(c.text);
      EXPECT_EQ(url.https, c.https);
      EXPECT_EQ(url.host, c.host);
      EXPECT_EQ(url.port, c.port);
      EXPECT_EQ(url.target, c.target);
    } else {
      try {
        parse_http_url(c.text);
        // Reached only when nothing was thrown. It records the failure without leaving the test,
        // so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const UrlError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

// A service base is such a URL without a query; its path is a prefix, trailing slashes
// dropped.
TEST(HttpUrlParser, ServiceBasesAreUrlsWithoutAQuery) {
  // An empty prefix is a valid result, for a base without a path, so refusal needs a marker of its
  // own. A bare "?" is refused even with nothing after it.
  const struct {
    std::string text;
    std::string prefix;  // "-": refused
  } cases[] = {
      {"http://127.0.0.1:8000", ""},
      {"http://127.0.0.1:8000/", ""},
      {"http://[::1]:11434/v1//", "/v1"},
      {"https://llm.example/api/v1", "/api/v1"},
      {"http://host/v1?key=1", "-"},
      {"http://host?", "-"},
      {"http://host:/v1", "-"},
      {"http://host/v1 ", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto base = parse_service_base(c.text);
    if (c.prefix == "-") {
      EXPECT_FALSE(base.has_value());
    } else {
      // Stops the test here, because the lines below read through the optional.
      ASSERT_TRUE(base.has_value());
      EXPECT_EQ(base->prefix, c.prefix);
      EXPECT_EQ(base->host, parse_http_url(c.text).host);
      EXPECT_EQ(base->port, parse_http_url(c.text).port);
    }
  }
}

}  // namespace
