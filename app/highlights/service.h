// The built-in highlight service: picks the moments worth cutting from the transcript's
// segments and the loudness spikes, without any model or network. It answers the same
// protocol as a hosted service (see protocol.h; app/api/highlights serves it), so users without
// one still get clips. When the user names a language model, the route asks it first
// (language_model.h) and comes here when its answer cannot be used.
//
// Every function here is pure and thread-safe: the same request and limits always give the
// same highlights.
//
// How a moment is picked:
//  1. The words (the recogniser's word times, or a segment's text spread over its time) are
//     grouped into thoughts: sentences when the text is punctuated, otherwise stretches between
//     pauses (0.4 s, or a recogniser break in a 0.2 s pause). A thought too long for a clip (or,
//     without punctuation, longer than 20 s) is split at its longest pause.
//  2. Each thought gets the signals an editor looks for: a question, numbers, a list, a turn in
//     a story, strong words, a claim, direct address, the video's own topic words (frequent here
//     and rare in ordinary English, see ordinary_words.h), a raised voice (a loudness spike over
//     its words) or laughter and applause (one in the silence right after it); and what holds
//     it back: filler, greetings and sign-offs, an opening that needs earlier context.
//  3. Candidates are runs of whole thoughts, cut at most 0.3 s before the first word and after
//     the last (never into a neighbouring word; longer only to keep a reaction that follows),
//     within [min_seconds, max_seconds] and [0, video_duration]; one too short grows into the
//     silence around it at a cost. A video shorter than min_seconds gives moments as long as
//     the video.
//  4. A candidate's score adds its signals (a question answered within it counts most), rewards
//     starting and ending at a paragraph break, and is cut down for plain talk, filler, greetings,
//     a context-needing opening, crossing a long pause and needless length. Raw scores become
//     the 0-100 virality_score partly absolutely, partly relative to the video's best.
//  5. The best are taken greedily without overlap, up to max_clips, keeping after the first only
//     those scoring at least 30 and at least 55 % of the best: a video with few good moments
//     gets few clips. They are returned in time order, each with a reason that names its
//     strongest signals and a title that is a complete phrase (at most 60 characters) of its
//     most telling sentence.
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
