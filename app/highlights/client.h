// The highlight service client: one request with the transcript and the loudness spikes,
// answered with the moments worth cutting.
//
// Thread rules: select_highlights() may run on any thread (the worker calls it);
// set_highlight_timeout() is for tests and is read atomically.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/highlights/protocol.h"
#include "app/models/energy_spike.h"
#include "app/models/highlight.h"
#include "app/models/transcript.h"

namespace tarnwick {

// POSTs to settings.highlight_service_url + "/v1/highlights" and returns the highlights in the
// service's order. Throws std::runtime_error when the service is unreachable ("Highlight
// service unreachable at <base>: <transport error>"), answers a status outside 200-299, or
// answers a body that is not the expected JSON.
//
// The base is "http://host[:port][/prefix]" or "https://..." (certificates are checked against
// the system's CA store). The request body is the JSON object {"video_duration",
// "transcript_segments": [{"start", "end", "text"}], "energy_spikes": [spike JSON]} with the
// members in that order. Redirects are not followed and nothing is retried. Answers are
// passed on unchanged: no sorting, clamping or merging.
// `choices` travel as the optional members max_clips, min_seconds and max_seconds; an older
// service ignores them, and their answer is passed on all the same.
std::vector<Highlight> select_highlights(const Transcript& transcript,
                                         const std::vector<EnergySpike>& spikes,
                                         double video_duration,
                                         const HighlightChoices& choices = {});

// The time-out for connecting and for each wait while sending or receiving: 120 s unless a
// test shortens it. Applies to requests started afterwards.
void set_highlight_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds highlight_timeout();

// highlights.json: a two-space indented array, every non-ASCII character as a \u escape.
// Members of each object: start_time, end_time, title, reason, virality_score.
std::string highlights_to_json(const std::vector<Highlight>& highlights);

}  // namespace tarnwick
