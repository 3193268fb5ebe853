/*
 * Registers a GET route that answers with three highlight settings and the censor setting as JSON.
 * They are read when a request arrives, and ordered_json sends the members in the order written
 * here.
 */
#include "app/api/choice_defaults.h"

#include <httplib.h>

#include "app/api/http_util.h"
#include "app/config.h"

namespace tarnwick {

void register_choice_defaults_route(httplib::Server& server) {
  server.Get("/api/choices/defaults", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200,
              nlohmann::ordered_json{{"max_clips", settings.highlight_max_clips},
                                     {"min_seconds", settings.highlight_min_seconds},
                                     {"max_seconds", settings.highlight_max_seconds},
                                     {"censor", settings.censor_profanity}});
  });
}

}  // namespace tarnwick
