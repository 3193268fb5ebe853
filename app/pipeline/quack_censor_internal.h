// The swear word rules' matching key, which tests check on its own; not for other modules.
#pragma once

#include <string>

namespace tarnwick::detail {

// Lower-cases the text and returns its first run of ASCII letters a-z ("" when none).
std::string normalize_word(const std::string& word_text);

}  // namespace tarnwick::detail
