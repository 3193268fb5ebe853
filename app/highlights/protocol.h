// The highlight protocol: POST <service>/v1/highlights with the transcript's segments and the
// loudness spikes, answered with the moments worth cutting. The client and the built-in service
// both write and read their bodies here, so the two sides cannot drift apart.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/energy_spike.h"
#include "app/models/highlight.h"
#include "app/models/transcript.h"

namespace tarnwick {

// The creator's limits for one video, sent as optional members; a service that does not know
// them ignores them, and an empty one leaves the service's own limit.
struct HighlightChoices {
  std::optional<long long> max_clips;
  std::optional<double> min_seconds;
  std::optional<double> max_seconds;
};

struct HighlightRequest {
  double video_duration = 0.0;  // seconds; 0 or less means unknown (the data's extent is used)
  std::vector<TranscriptSegment> segments;  // start, end, text and, when sent, words
  std::vector<EnergySpike> spikes;
  HighlightChoices choices;
};

// The request body: {"video_duration", "transcript_segments": [{"start", "end", "text",
// "words": [{"start", "end", "text"}]}] (words only for segments that have them),
// "energy_spikes": [{"start_time", "end_time", "peak_db", "z_score"}]}, then "max_clips",
// "min_seconds" and "max_seconds" for the choices that are set; compact, members in that order.
// Bytes that are not UTF-8 are replaced by U+FFFD.
std::string highlight_request_to_json(const std::vector<TranscriptSegment>& transcript_segments,
                                      const std::vector<EnergySpike>& spikes,
                                      double video_duration,
                                      const HighlightChoices& choices = {});

// A request body that does not match the protocol. The message names the member.
class HighlightRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a request body: an object with a number `video_duration`, an array
// `transcript_segments` of {start: number, end: number, text: string, optionally words: an
// array of {start: number, end: number, text: string}} and an array
// `energy_spikes` of {start_time, end_time, peak_db, z_score: numbers}, and optionally
// `max_clips` (a whole number) and `min_seconds`, `max_seconds` (numbers). Other members are
// ignored. Throws HighlightRequestError naming the first bad member.
HighlightRequest highlight_request_from_json(const std::string& body);

// One highlight: {start_time, end_time, title, reason, virality_score}, in that order.
nlohmann::ordered_json highlight_to_json(const Highlight& highlight);

// The answer body: {"highlights": [highlight_to_json...]}, compact.
std::string highlight_answer_to_json(const std::vector<Highlight>& highlights);

// Parses an answer body from the service at `url` (named in the messages). Throws
// std::runtime_error when it is not JSON, lacks 'highlights', or a highlight lacks a member or
// has one of the wrong type; virality_score must be a whole number (87.0 is taken as 87).
std::vector<Highlight> highlight_answer_from_json(const std::string& body, const std::string& url);

}  // namespace tarnwick
