// The transcript quote a clip shows: the words its captions show, kept in step when the words
// are edited or the clip is trimmed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/job.h"
#include "app/models/transcript.h"

namespace tarnwick {

// The words' texts, trimmed, joined by single spaces.
std::string quote_of_words(const std::vector<Word>& words);

// The quote for the clip's stored times: of `edited` (the stored JSON form) when given, else of
// the job's transcript. When neither can be read, the clip's current quote.
std::string clip_quote(const Clip& clip, const std::optional<std::string>& edited);

}  // namespace tarnwick
