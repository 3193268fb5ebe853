// The words a clip's captions show: the transcript's words in the clip's range, unless the user
// has edited them, in which case the edited list (kept in the store beside the clip; the job's
// transcript stays as recognised) is used instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick {

// The JSON form kept in the store and shown by the API: [{"start", "end", "text"}, ...] with
// absolute times.
std::string caption_words_to_json(const std::vector<Word>& words);
// Throws std::runtime_error naming the first unreadable word.
std::vector<Word> caption_words_from_json(const std::string& text);

// The words for captions of [start, end]: of `edited` (JSON form) when given, else of the
// transcript; only words wholly inside the range (a trim after an edit keeps the edited words
// it still covers). Times are tidied the way check_caption_words wants them: a word starting
// before the previous one ended starts where that one ended.
std::vector<Word> clip_caption_words(const std::optional<std::string>& edited,
                                     const Transcript& transcript, double start, double end);

// The edited words of a clip trimmed from [old_start, old_end] to [start, end]: the edited words
// (JSON form) still wholly inside the new range, and where the new range reaches past what the
// edit covered, the transcript's words there. In time order, in the JSON form.
std::string caption_words_after_trim(const std::string& edited, double old_start, double old_end,
                                     const Transcript& transcript, double start, double end);

// Checks an edited list for a clip of [start, end]: every text non-empty after trimming, every
// word inside the clip with start < end (a word without length cannot be shown), each starting no earlier than the previous one ended.
// Throws std::invalid_argument naming the first bad word: "word 3 (\"foo\"): ...".
void check_caption_words(const std::vector<Word>& words, double start, double end);

}  // namespace tarnwick
