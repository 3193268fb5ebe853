#include "app/highlights/client.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/config.h"

namespace tarnwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::atomic<long long> _timeout_ms{120'000};

const char* const HIGHLIGHTS_PATH = "/v1/highlights";

// The parts of a base URL that the client needs. httplib's own parser takes only
// "scheme://host:port" and silently misreads anything else (a path, an upper-case scheme), so
// the base is taken apart here and a malformed one is reported instead of half-used.
struct _ServiceBase {
  bool https = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string prefix;  // "" or "/path" without a trailing slash
};

std::optional<_ServiceBase> _parse_base(const std::string& base) {
  _ServiceBase out;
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

ordered_json _request_body(const Transcript& transcript, const std::vector<EnergySpike>& spikes,
                           double video_duration) {
  ordered_json segments = ordered_json::array();
  for (const auto& s : transcript.segments)
    segments.push_back(ordered_json{{"start", s.start}, {"end", s.end}, {"text", s.text}});
  ordered_json energy = ordered_json::array();
  for (const auto& s : spikes) {
    energy.push_back(ordered_json{{"start_time", s.start_time},
                                  {"end_time", s.end_time},
                                  {"peak_db", s.peak_db},
                                  {"z_score", s.z_score}});
  }
  ordered_json body;
  body["video_duration"] = video_duration;
  body["transcript_segments"] = std::move(segments);
  body["energy_spikes"] = std::move(energy);
  return body;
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

double _number(const json& h, size_t index, const char* name) {
  const auto it = h.find(name);
  const std::string where = "highlight " + std::to_string(index);
  if (it == h.end())
    throw std::runtime_error("Highlight service answer: " + where + " lacks '" + name + "'");
  if (!it->is_number())
    throw std::runtime_error("Highlight service answer: " + where + " has a non-number '" +
                             name + "'");
  return it->get<double>();
}

std::string _text(const json& h, size_t index, const char* name) {
  const auto it = h.find(name);
  const std::string where = "highlight " + std::to_string(index);
  if (it == h.end())
    throw std::runtime_error("Highlight service answer: " + where + " lacks '" + name + "'");
  if (!it->is_string())
    throw std::runtime_error("Highlight service answer: " + where + " has a non-text '" + name +
                             "'");
  return it->get<std::string>();
}

// Whole numbers only; 87.0 is accepted as 87 because some JSON writers print every number as a
// float, but 87.5 is refused rather than silently truncated.
long long _integer(const json& h, size_t index, const char* name) {
  const auto it = h.find(name);
  const std::string where = "highlight " + std::to_string(index);
  if (it == h.end())
    throw std::runtime_error("Highlight service answer: " + where + " lacks '" + name + "'");
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw std::runtime_error("Highlight service answer: " + where + " has an out-of-range '" +
                               name + "'");
    return it->get<long long>();
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v == std::floor(v)) {
      if (std::fabs(v) < 9.0e18) return static_cast<long long>(v);
      throw std::runtime_error("Highlight service answer: " + where + " has an out-of-range '" +
                               name + "'");
    }
  }
  throw std::runtime_error("Highlight service answer: " + where + " has a non-integer '" + name +
                           "'");
}

std::vector<Highlight> _parse_answer(const std::string& body, const std::string& url) {
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::parse_error& e) {
    throw std::runtime_error("Highlight service at " + url +
                             " answered with a body that is not JSON (error at byte " +
                             std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    // The parser reports a number too large for a double this way.
    throw std::runtime_error("Highlight service at " + url +
                             " answered with a body that is not JSON (a number is out of range)");
  }
  if (!parsed.is_object() || !parsed.contains("highlights"))
    throw std::runtime_error("Highlight service answer from " + url + " lacks 'highlights'");
  const json& list = parsed["highlights"];
  if (!list.is_array())
    throw std::runtime_error("Highlight service answer from " + url +
                             ": 'highlights' is not an array");

  std::vector<Highlight> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const json& h = list[i];
    if (!h.is_object())
      throw std::runtime_error("Highlight service answer: highlight " + std::to_string(i) +
                               " is not an object");
    Highlight item;
    item.start_time = _number(h, i, "start_time");
    item.end_time = _number(h, i, "end_time");
    item.title = _text(h, i, "title");
    item.reason = _text(h, i, "reason");
    item.virality_score = _integer(h, i, "virality_score");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void set_highlight_timeout(std::chrono::milliseconds timeout) { _timeout_ms = timeout.count(); }

std::chrono::milliseconds highlight_timeout() { return std::chrono::milliseconds(_timeout_ms.load()); }

std::vector<Highlight> select_highlights(const Transcript& transcript,
                                         const std::vector<EnergySpike>& spikes,
                                         double video_duration) {
  const std::string base = settings.highlight_service_url;
  const auto parsed_base = _parse_base(base);
  if (!parsed_base)
    throw std::runtime_error("Highlight service unreachable at " + base +
                             ": not an http:// or https:// URL of the form scheme://host[:port][/path]");
  const std::string path = parsed_base->prefix + HIGHLIGHTS_PATH;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += HIGHLIGHTS_PATH;

  // A transcript can carry bytes that are not UTF-8 (a recogniser splitting a character);
  // they are replaced rather than failing the whole job.
  const std::string body = _request_body(transcript, spikes, video_duration)
                               .dump(-1, ' ', false, json::error_handler_t::replace);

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
  return _parse_answer(result->body, url);
}

std::string highlights_to_json(const std::vector<Highlight>& highlights) {
  ordered_json list = ordered_json::array();
  for (const auto& h : highlights) {
    list.push_back(ordered_json{{"start_time", h.start_time},
                                {"end_time", h.end_time},
                                {"title", h.title},
                                {"reason", h.reason},
                                {"virality_score", h.virality_score}});
  }
  return list.dump(2, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

}  // namespace tarnwick
