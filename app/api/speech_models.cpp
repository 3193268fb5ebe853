/*
 * Answers one GET with the server's speech settings and the list of Whisper sizes, asking
 * find_whisper_model about each size anew on every request.
 */
#include "app/api/speech_models.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/speech/hub_download.h"
#include "app/speech/whisper_model_lookup.h"

namespace tarnwick {

void register_speech_model_routes(httplib::Server& server) {
  server.Get("/api/speech_models", [](const httplib::Request&, httplib::Response& res) {
    const auto hub = hugging_face_hub_dir();
    // ordered_json keeps the members in the order written here; plain json would sort them by
    // name.
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const WhisperSize& size : whisper_sizes()) {
      // on_disk says only whether the lookup came back with a directory; the directory's path
      // itself is not sent.
      models.push_back({{"name", size.name},
                        {"repo", size.repo},
                        {"download_mb", size.download_mb},
                        {"on_disk", find_whisper_model(size.name, locations().app_data_dir, hub)
                                        .dir.has_value()}});
    }
    const nlohmann::ordered_json answer = {{"default", settings.whisper_model_size},
                                           {"speech_engine", settings.speech_engine},
                                           {"downloads", settings.whisper_download},
                                           {"models", std::move(models)}};
    send_json(res, 200, answer);
  });
}

}  // namespace tarnwick
