// The hand-marked test transcripts under tests/highlights/transcripts: requests for the
// highlight service with the moments an editor would post and the stretches nobody would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/highlights/protocol.h"
#include "app/models/highlight.h"

namespace tarnwick::test {

struct MarkedSpan {
  double start = 0.0;
  double end = 0.0;
  std::string what;  // why an editor would post it; empty for filler
};

struct HighlightFixture {
  std::string name;    // file name without .json
  std::string engine;  // "whisper" (punctuated) or "pocketsphinx" (lower case, no punctuation)
  std::string body;    // the request body as sent
  HighlightRequest request;
  std::vector<MarkedSpan> marked;
  std::vector<MarkedSpan> filler;
};

// Every fixture, sorted by name.
std::vector<HighlightFixture> load_highlight_fixtures();

// How a set of picks compares with the marks. A marked moment is found when one pick covers at
// least half of it; a pick is filler when more than half of it lies in filler stretches or
// none of it touches a marked moment's middle half. `found_by_best` counts only the picks with
// the highest scores, as many as there are marked moments: whether the scores mean something.
struct PickComparison {
  int marked = 0;
  int found = 0;
  int found_by_best = 0;
  int picks = 0;
  int filler_picks = 0;
};

PickComparison compare_picks(const HighlightFixture& fixture, const std::vector<Highlight>& picks);

}  // namespace tarnwick::test
