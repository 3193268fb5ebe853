// The highlight service client: one request with the transcript and the loudness spikes,
// answered with the moments worth cutting.
#pragma once

#include <string>
#include <vector>

#include "app/models/highlight.h"
#include "app/pipeline/energy_detection.h"
#include "app/pipeline/transcription.h"

namespace tarnwick {

// POSTs to settings.highlight_service_url + "/v1/highlights" and returns the highlights in the
// service's order. Throws std::runtime_error when the service is unreachable ("Highlight
// service unreachable at <base>: <transport error>"), answers a status outside 200-299, or
// answers a body that is not the expected JSON.
std::vector<Highlight> select_highlights(const Transcript& transcript,
                                         const std::vector<EnergySpike>& spikes,
                                         double video_duration);

// highlights.json: a two-space indented array, every non-ASCII character as a \u escape.
std::string highlights_to_json(const std::vector<Highlight>& highlights);

}  // namespace tarnwick
