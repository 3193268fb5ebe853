/*
 * Sends the transcript and loudness spikes to the highlight service in one blocking POST and turns
 * the reply into highlights; a separate function renders highlights as JSON text. A request checks
 * the configured base first, then builds the body, then opens a client, so a malformed base fails
 * before any connection is tried. Failures leave as std::runtime_error with the configured address
 * in the text. The one piece of state kept here is the atomic time-out, which each request reads
 * when it sets up its client.
 */
#include "app/highlights/client.h"

#include <httplib.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/highlights/base_url.h"
#include "app/highlights/protocol.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::atomic<long long> _timeout_ms{120'000};

const char* const HIGHLIGHTS_PATH = "/v1/highlights";

// A short hint from an error answer: FastAPI-style services put the reason in "detail".
std::string _detail_of(const std::string& body) {
  // A body that is not JSON, such as a proxy's HTML page, parses to a discarded value, which is no
  // object, so the hint is empty instead of an exception hiding the status.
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
  const auto parsed_base = parse_service_base(base);
  if (!parsed_base)
    throw std::runtime_error("Highlight service unreachable at " + base +
                             ": not an http:// or https:// URL of the form scheme://host[:port][/path]");
  const std::string path = parsed_base->prefix + HIGHLIGHTS_PATH;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += HIGHLIGHTS_PATH;

  const std::string body = highlight_request_to_json(transcript.segments, spikes, video_duration, choices);

  const auto client = service_client(*parsed_base);
  if (!client)
    throw std::runtime_error("Highlight service unreachable at " + base +
                             ": the TLS client could not be set up");
  // Read once, so all three limits agree even if the setting changes meanwhile.
  const auto timeout = highlight_timeout();
  client->set_connection_timeout(timeout);
  client->set_read_timeout(timeout);
  client->set_write_timeout(timeout);

  const httplib::Result result = client->Post(path, body, "application/json");
  if (!result)
    throw std::runtime_error("Highlight service unreachable at " + base + ": " +
                             httplib::to_string(result.error()));

  const int status = result->status;
  // Redirects are not followed, so a 302 ends here as an error too.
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
  // Starting from an explicit array keeps an empty list an array; a default-constructed value
  // would be null.
  ordered_json list = ordered_json::array();
  for (const auto& h : highlights) {
    list.push_back(highlight_to_json(h));
  }
  return to_json_text(list, JsonLayout{.indent = 2, .ascii_only = true});
}

}  // namespace tarnwick
