#include "app/highlights/client.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/highlights/protocol.h"

namespace tarnwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::atomic<long long> _timeout_ms{120'000};

const char* const HIGHLIGHTS_PATH = "/v1/highlights";

// The parts of a base URL that the client needs. httplib's own parser takes only
// "scheme://host:port" and silently misreads anything else (a path, an upper-case scheme), so
// the base is taken apart here and a malformed one is reported instead of half-used.
struct ServiceBase {
  bool https = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string prefix;  // "" or "/path" without a trailing slash
};

std::optional<ServiceBase> _parse_base(const std::string& base) {
  ServiceBase out;
  std::string lower;
  for (char c : base.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

// A short hint from an error answer: FastAPI-style services put the reason in "detail".
std::string _detail_of(const std::string& body) {
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return "";
  const auto it = parsed.find("detail");
  if (it == parsed.end() || !it->is_string()) return "";
  std::string detail = it->get<std::string>();
  if (detail.size() > 300) detail = detail.substr(0, 300) + "...";
  return detail;
}

}  // namespace

void set_highlight_timeout(std::chrono::milliseconds timeout) { _timeout_ms = timeout.count(); }

std::chrono::milliseconds highlight_timeout() { return std::chrono::milliseconds(_timeout_ms.load()); }

std::vector<Highlight> select_highlights(const Transcript& transcript,
                                         const std::vector<EnergySpike>& spikes,
                                         double video_duration,
                                         const HighlightChoices& choices) {
  const std::string base = settings.highlight_service_url;
  const auto parsed_base = _parse_base(base);
  if (!parsed_base)
    throw std::runtime_error("Highlight service unreachable at " + base +
                             ": not an http:// or https:// URL of the form scheme://host[:port][/path]");
  const std::string path = parsed_base->prefix + HIGHLIGHTS_PATH;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += HIGHLIGHTS_PATH;

  const std::string body = highlight_request_to_json(transcript.segments, spikes, video_duration, choices);

  std::unique_ptr<httplib::ClientImpl> client;
  if (parsed_base->https)
    client = std::make_unique<httplib::SSLClient>(parsed_base->host, parsed_base->port);
  else
    client = std::make_unique<httplib::ClientImpl>(parsed_base->host, parsed_base->port);
  if (!client->is_valid())
    throw std::runtime_error("Highlight service unreachable at " + base +
                             ": the TLS client could not be set up");
  const auto timeout = highlight_timeout();
  client->set_connection_timeout(timeout);
  client->set_read_timeout(timeout);
  client->set_write_timeout(timeout);
  client->set_follow_location(false);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  client->enable_server_certificate_verification(true);
#endif

  const httplib::Result result = client->Post(path, body, "application/json");
  if (!result)
    throw std::runtime_error("Highlight service unreachable at " + base + ": " +
                             httplib::to_string(result.error()));

  const int status = result->status;
  if (status < 200 || status > 299) {
    std::string message =
        "Highlight service at " + url + " answered with status " + std::to_string(status);
    if (const std::string detail = _detail_of(result->body); !detail.empty())
      message += ": " + detail;
    throw std::runtime_error(message);
  }
  return highlight_answer_from_json(result->body, url);
}

std::string highlights_to_json(const std::vector<Highlight>& highlights) {
  ordered_json list = ordered_json::array();
  for (const auto& h : highlights) {
    list.push_back(highlight_to_json(h));
  }
  return list.dump(2, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

}  // namespace tarnwick
