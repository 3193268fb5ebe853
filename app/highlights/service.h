// The built-in highlight service: picks the moments worth cutting from the transcript's
// segments and the loudness spikes, without any model or network. It answers the same
// protocol as a hosted service (see app/api/highlights), so users without one still get clips.
//
// Every function here is pure and thread-safe: the same request and limits always give the
// same highlights.
//
// How a moment is picked:
//  1. Candidates start at a segment start and end at a segment end, preferring ends that close
//     a sentence, then any segment end, then (when speech is sparse or one segment runs too
//     long) a cut at exactly min_seconds. Lengths stay within [min_seconds, max_seconds] and
//     inside [0, video_duration]; a video shorter than min_seconds gives moments as long as the
//     video.
//  2. Each candidate is scored from signals that its reason names: loudness spikes whose
//     middle falls inside (their z-scores, saturating), exclamations and questions, speech
//     density (words per second), a strong opening (a sentence start plus a hook: an early
//     spike or an exclamation/question in the first segment), a clean sentence end, and a
//     penalty for long dead air. The score is the virality_score, 0 to 100.
//  3. Candidates are taken greedily by score, skipping any that overlaps one already taken,
//     up to max_clips, and returned in time order.
// Without speech (no segment with text) the candidates are windows around the loudness
// spikes; with neither speech nor spikes the answer is empty.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/highlight.h"
#include "app/pipeline/energy_detection.h"
#include "app/speech/transcription.h"

namespace tarnwick {

struct HighlightRequest {
  double video_duration = 0.0;  // seconds; 0 or less means unknown (the data's extent is used)
  std::vector<TranscriptSegment> segments;  // start, end, text; words are not used
  std::vector<EnergySpike> spikes;
};

struct HighlightLimits {
  double min_seconds = 15.0;
  double max_seconds = 60.0;  // raised to min_seconds when smaller
  int max_clips = 8;          // 0 or less gives no moments
};

// The limits from settings.highlight_min_seconds, highlight_max_seconds, highlight_max_clips.
HighlightLimits highlight_limits_from_settings();

// The chosen moments in time order, never overlapping (touching is allowed). Segments and
// spikes may come in any order; segments without text, segments starting at or after the
// video's end, and negative lengths are tolerated.
std::vector<Highlight> pick_highlights(const HighlightRequest& request,
                                       const HighlightLimits& limits);

// A request body that does not match the protocol. The message names the member.
class HighlightRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a request body: an object with a number `video_duration`, an array
// `transcript_segments` of {start: number, end: number, text: string} and an array
// `energy_spikes` of {start_time, end_time, peak_db, z_score: numbers}. Other members are
// ignored. Throws HighlightRequestError naming the first bad member.
HighlightRequest highlight_request_from_json(const std::string& body);

// The answer body: {"highlights": [{start_time, end_time, title, reason, virality_score}]}.
std::string highlight_answer_to_json(const std::vector<Highlight>& highlights);

}  // namespace tarnwick
