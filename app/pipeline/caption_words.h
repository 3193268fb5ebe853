// The words a clip's captions show: the transcript's words in the clip's range, unless the user
// has edited them, in which case the edited list (kept in the store beside the clip; the job's
// transcript stays as recognised) is used instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/speech/transcription.h"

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

// Checks an edited list for a clip of [start, end]: every text non-empty after trimming, every
// word inside the clip with start <= end, each starting no earlier than the previous one ended.
// Throws std::invalid_argument naming the first bad word: "word 3 (\"foo\"): ...".
void check_caption_words(const std::vector<Word>& words, double start, double end);

}  // namespace tarnwick
