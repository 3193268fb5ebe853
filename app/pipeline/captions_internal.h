// The caption file's parts that tests check on their own; not for other modules.
#pragma once

#include <string>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick::detail {

// "H:MM:SS.cc", negative counted as 0, centiseconds rounded half to even with carry.
std::string ass_time(double seconds);

// Consecutive groups of `max_words_per_line` words; the last may be shorter.
std::vector<std::vector<Word>> group_into_lines(const std::vector<Word>& words,
                                                size_t max_words_per_line = 4);

}  // namespace tarnwick::detail
