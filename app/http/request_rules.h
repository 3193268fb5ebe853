// Who may ask this server for what, decided before any route: the Host check, cross-origin
// state changes, pre-flights and the headers every answer carries. Pure, so that every rule is
// one row of a table test.
//
//  - Host must be exactly one header naming 127.0.0.1:<port> or localhost:<port>, else 403: a
//    page that rebinds its DNS name to 127.0.0.1 could otherwise read every answer.
//  - POST, PUT, PATCH and DELETE with an Origin other than the front end's or the server's own
//    get 403, and so do those the browser marks Sec-Fetch-Site: cross-site unless their Origin
//    is the front end's (it may live on another site); requests with neither (scripts, curl)
//    pass.
//  - A pre-flight (OPTIONS with Origin and Access-Control-Request-Method) from the front end or
//    the server's own origin is answered with every method and the requested headers allowed;
//    from anywhere else it gets 400.
//  - Answers to the front end's or the server's own origin allow it with credentials; every
//    answer forbids framing by other sites.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// What the rules look at in a request.
struct RequestFacts {
  std::string_view method;
  std::vector<std::string_view> hosts;  // every Host header's value
  std::string_view origin;              // empty when absent
  std::string_view sec_fetch_site;      // empty when absent
  bool asks_preflight = false;          // has Access-Control-Request-Method
  std::string_view requested_headers;   // Access-Control-Request-Headers
};

// Where this server runs and whom it trusts besides itself.
struct SiteRules {
  int port = 0;
  std::string frontend_origin;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RuleVerdict {
  enum class Kind { PASS, REFUSE, PREFLIGHT };
  Kind kind = Kind::PASS;
  int status = 200;
  std::string message;
  HeaderList headers;  // a pre-flight's answer headers
};

RuleVerdict check_request(const RequestFacts& facts, const SiteRules& site);

// POST, PUT, PATCH and DELETE: the methods that may change something, which check_request
// holds to the cross-origin rules; they are also the only ones whose body cpp-httplib hands to
// a handler.
bool is_state_changing(std::string_view method);

// Headers added to every answer to a request with this Origin.
HeaderList answer_headers(std::string_view origin, const SiteRules& site);

}  // namespace tarnwick
