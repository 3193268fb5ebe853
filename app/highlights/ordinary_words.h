// How often a word comes up in ordinary English: counted at build time from a Debian text
// corpus (tools/count_ordinary_words), so that the picker can tell the words a video is about
// from the words everyone says.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick {

struct OrdinaryWord {
  const char* text;  // lower case, letters and inner apostrophes
  long long count;
};

// Sorted by text. Defined in the generated source.
extern const OrdinaryWord ORDINARY_WORDS[];
extern const size_t ORDINARY_WORD_COUNT;
extern const long long ORDINARY_WORDS_TOTAL;

// Occurrences per million words of ordinary English; 0 for a word too rare to be listed.
// `lower` is lower case.
double ordinary_per_million(std::string_view lower);

}  // namespace tarnwick
