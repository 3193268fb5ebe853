#include "app/highlights/base_url.h"

#include <httplib.h>

#include <cctype>

#include "app/utils/ascii.h"

namespace tarnwick {

// httplib's own parser takes only "scheme://host:port" and silently misreads anything else (a
// path, an upper-case scheme), so the base is taken apart here and a malformed one is reported
// instead of half-used.
std::optional<ServiceBase> parse_service_base(const std::string& base) {
  ServiceBase out;
  const std::string lower = ascii_lower(std::string_view(base).substr(0, 8));
  std::string rest;
  if (lower.rfind("https://", 0) == 0) {
    out.https = true;
    rest = base.substr(8);
  } else if (lower.rfind("http://", 0) == 0) {
    rest = base.substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.find_first_of("?#@ \t\r\n") != std::string::npos) return std::nullopt;

  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    out.prefix = rest.substr(slash);
    while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  }

  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;

  out.port = out.https ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    out.port = port;
  }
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
