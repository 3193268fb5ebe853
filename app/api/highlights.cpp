#include "app/api/highlights.h"

#include <httplib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/highlights/language_model.h"
#include "app/highlights/protocol.h"
#include "app/highlights/service.h"

namespace tarnwick {

void register_highlight_routes(httplib::Server& server) {
  server.Post("/v1/highlights", [](const httplib::Request& req, httplib::Response& res) {
    HighlightRequest request;
    try {
      request = highlight_request_from_json(req.body);
    } catch (const HighlightRequestError& e) {
      // A malformed request is the caller's fault and is answered here, in the protocol's own
      // form, whatever the application's exception handler does with other failures.
      res.status = 422;
      res.set_content(nlohmann::json{{"detail", e.what()}}.dump(), "application/json");
      return;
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
    res.set_content(highlight_answer_to_json(*highlights), "application/json");
  });
}

}  // namespace tarnwick
