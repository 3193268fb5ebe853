#include "app/api/highlights.h"

#include <httplib.h>

#include <algorithm>

#include "app/api/http_util.h"
#include "app/highlights/language_model.h"
#include "app/highlights/protocol.h"
#include "app/highlights/service.h"

namespace tarnwick {

namespace {

void _answer_highlights(const httplib::Request& req, httplib::Response& res) {
  HighlightRequest request;
  try {
    request = highlight_request_from_json(req.body);
  } catch (const HighlightRequestError& e) {
    throw HttpError(422, e.what());  // the caller's fault, in the protocol's words
  }
  HighlightLimits limits = highlight_limits_from_settings();
  const HighlightChoices& choices = request.choices;
  if (choices.max_clips)
    limits.max_clips = static_cast<int>(std::clamp<long long>(*choices.max_clips, 0, 1000));
  if (choices.min_seconds) limits.min_seconds = *choices.min_seconds;
  if (choices.max_seconds) limits.max_seconds = *choices.max_seconds;
  // The user's language model when one is set and its answer holds up; the heuristic
  // picker otherwise, so a job never fails for the model's sake.
  auto highlights = ask_language_model(request, limits);
  if (!highlights) highlights = pick_highlights(request, limits);
  send_json_text(res, 200, highlight_answer_to_json(*highlights));
}

}  // namespace

void register_highlight_routes(httplib::Server& server) {
  // The service is also mounted on bare servers (the stand-in services of tests and benchmarks)
  // that lack the application's exception handler; the route passes what it throws to the same
  // boundary itself, so a malformed request is 422 with its detail wherever it is served.
  server.Post("/v1/highlights", [](const httplib::Request& req, httplib::Response& res) {
    try {
      _answer_highlights(req, res);
    } catch (...) {
      answer_exception(req, res, std::current_exception());
    }
  });
}

}  // namespace tarnwick
