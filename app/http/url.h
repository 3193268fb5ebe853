// Absolute http and https URLs, as the settings name services (highlight_service_url,
// highlight_llm_url, HF_ENDPOINT) and as the model hub's redirects name the next address:
// "scheme://host[:port][/path][?query]". One parser for all of them, so that every address the
// system dials was read by the same rules. Pure; thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

struct HttpUrl {
  bool https = false;
  std::string host;          // without brackets for IPv6
  int port = 0;              // the scheme's default (80, 443) when none is given
  std::string target = "/";  // path and query as given, "/" when neither is

  bool has_query() const { return target.find('?') != std::string::npos; }
};

// What is wrong with a text that is not such a URL; what() says which part, e.g.
// "the port 'x1' is not a number from 1 to 65535".
class UrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `text` taken apart. The scheme is http or https in any letter case; an IPv6 host is written
// in brackets ([::1]); the authority ends at the first '/' or '?'. Refused with UrlError: no
// or another scheme, white space or control characters anywhere, a fragment (#), a user part
// (user@host), an empty host, an empty or malformed port, anything but ":port" after an IPv6
// host's closing bracket.
HttpUrl parse_http_url(std::string_view text);

}  // namespace tarnwick
