#include "app/highlights/base_url.h"

#include <httplib.h>

#include "app/http/url.h"

namespace tarnwick {

// httplib's own parser takes only "scheme://host:port" and silently misreads anything else (a
// path, an upper-case scheme), so the base is taken apart by our URL parser and a malformed one
// is reported instead of half-used.
std::optional<ServiceBase> parse_service_base(const std::string& base) {
  HttpUrl url;
  try {
    url = parse_http_url(base);
  } catch (const UrlError&) {
    return std::nullopt;
  }
  // A base is a prefix that paths are added to; a query would end up in the middle.
  if (url.has_query()) return std::nullopt;
  ServiceBase out{url.https, std::move(url.host), url.port, std::move(url.target)};
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  return out;
}

std::unique_ptr<httplib::ClientImpl> service_client(const ServiceBase& base) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (base.https)
    client = std::make_unique<httplib::SSLClient>(base.host, base.port);
  else
    client = std::make_unique<httplib::ClientImpl>(base.host, base.port);
  if (!client->is_valid()) return nullptr;
  client->set_follow_location(false);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  client->enable_server_certificate_verification(true);
#endif
  return client;
}

}  // namespace tarnwick
