// The built-in highlight service: picks the moments worth cutting from the transcript's
// segments and the loudness spikes, without any model or network. It answers the same
// protocol as a hosted service (see protocol.h; app/api/highlights serves it), so users without
// one still get clips.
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

#include <vector>

#include "app/highlights/protocol.h"
#include "app/models/highlight.h"

namespace tarnwick {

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

}  // namespace tarnwick
