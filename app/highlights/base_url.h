// Base URLs of the HTTP services the highlight step talks to (the highlight service, a
// language model): "http://host[:port][/prefix]" or "https://...", and a client set up for one.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace httplib {
class ClientImpl;
}

namespace tarnwick {

struct ServiceBase {
  bool https = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string prefix;  // "" or "/path" without a trailing slash
};

// The base taken apart, or nullopt when it is not of that form (no scheme or another one, an
// empty host, a bad port, a query, fragment, user part or white space).
std::optional<ServiceBase> parse_service_base(const std::string& base);

// A client for the base's host and port: TLS for https (certificates checked against the
// system's CA store), no redirects followed, no time-outs set. nullptr when the TLS client
// cannot be set up.
std::unique_ptr<httplib::ClientImpl> service_client(const ServiceBase& base);

}  // namespace tarnwick
