#include "app/http/request_rules.h"

#include <algorithm>

#include "app/http/request_framing.h"
#include "app/utils/ascii.h"

namespace tarnwick {

namespace {

bool _own_origin(std::string_view origin, const SiteRules& site) {
  const std::string port = std::to_string(site.port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool _front_end(std::string_view origin, const SiteRules& site) {
  return !origin.empty() && origin == site.frontend_origin;
}

}  // namespace

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

RuleVerdict check_request(const RequestFacts& facts, const SiteRules& site) {
  RuleVerdict v;
  const std::string port = std::to_string(site.port);
  const std::string host = facts.hosts.size() == 1 ? ascii_lower(facts.hosts[0]) : std::string();
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return {RuleVerdict::Kind::REFUSE, 403, "Invalid host header", {}};

  const bool from_front_end = _front_end(facts.origin, site);
  const bool own = _own_origin(facts.origin, site);
  if (facts.method == "OPTIONS" && !facts.origin.empty() && facts.asks_preflight) {
    if (!from_front_end && !own) return {RuleVerdict::Kind::REFUSE, 400, "Disallowed CORS origin", {}};
    v.kind = RuleVerdict::Kind::PREFLIGHT;
    v.headers.emplace_back("Access-Control-Allow-Methods",
                           "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (!facts.requested_headers.empty())
      v.headers.emplace_back("Access-Control-Allow-Headers", std::string(facts.requested_headers));
    v.headers.emplace_back("Access-Control-Max-Age", "600");
    return v;
  }

  // Sec-Fetch-Site is the browser's own word, so it holds even where Origin is left out.
  if (is_state_changing(facts.method) &&
      ((!facts.origin.empty() && !from_front_end && !own) ||
       (!from_front_end && same_name(facts.sec_fetch_site, "cross-site"))))
    return {RuleVerdict::Kind::REFUSE, 403, "Cross-origin request refused", {}};
  return v;
}

HeaderList answer_headers(std::string_view origin, const SiteRules& site) {
  HeaderList h;
  if (_front_end(origin, site) || (!origin.empty() && _own_origin(origin, site))) {
    h.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    h.emplace_back("Access-Control-Allow-Credentials", "true");
    h.emplace_back("Vary", "Origin");
  }
  h.emplace_back("X-Content-Type-Options", "nosniff");
  // Only this server's pages and the front end's may frame a page: a framed Shut down or trim
  // button could be clicked through a decoy. Browsers that know frame-ancestors obey it and
  // ignore X-Frame-Options, which cannot name a second origin; older ones allow only this
  // server.
  h.emplace_back("Content-Security-Policy", "frame-ancestors 'self' " + site.frontend_origin);
  h.emplace_back("X-Frame-Options", "SAMEORIGIN");
  return h;
}

}  // namespace tarnwick
