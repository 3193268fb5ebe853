/*
 * Looks a word up by binary search in the generated table, which must stay in byte order of its
 * text.
 */
#include "app/highlights/ordinary_words.h"

#include <algorithm>

namespace tarnwick {

double ordinary_per_million(std::string_view lower) {
  const OrdinaryWord* end = ORDINARY_WORDS + ORDINARY_WORD_COUNT;
  const OrdinaryWord* it = std::lower_bound(
      ORDINARY_WORDS, end, lower, [](const OrdinaryWord& w, std::string_view s) { return std::string_view(w.text) < s; });
  // lower_bound stops at the first entry not below the word, so an unlisted word lands on a
  // neighbour or the end.
  if (it == end || std::string_view(it->text) != lower) return 0.0;
  return 1e6 * static_cast<double>(it->count) / static_cast<double>(ORDINARY_WORDS_TOTAL);
}

}  // namespace tarnwick
