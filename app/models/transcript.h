// The timed transcript the speech stage hands on: words and segments with their times, range
// queries, and the JSON form of the transcript.json cache.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// All times are absolute seconds from the start of the source video.
struct Word {
  double start = 0.0;
  double end = 0.0;
  std::string text;  // as recognised: usually a leading space, punctuation attached
};

struct TranscriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::vector<Word> words;  // spoken order; may be empty
};

struct Transcript {
  std::vector<TranscriptSegment> segments;

  // Words wholly inside [start, end], in spoken order. Segments ending before `start` or
  // starting after `end` are skipped; a word straddling either boundary is left out.
  std::vector<Word> words_in_range(double start, double end) const;

  // Those words' texts, each stripped, joined with single spaces.
  std::string text_in_range(double start, double end) const;
};

// The JSON form: {"segments": [{"start", "end", "text", "words": [{"start", "end", "text"}]}]},
// two-space indent, non-ASCII written as it is.
std::string transcript_to_json(const Transcript& t);

// Parses the JSON form. Every member is required; throws std::runtime_error naming the
// missing or mistyped member.
Transcript transcript_from_json(const std::string& text);

}  // namespace tarnwick
