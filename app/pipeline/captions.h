// Karaoke captions for one clip as an ASS (v4.00+) file for ffmpeg's ass filter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/models/job.h"
#include "app/models/transcript.h"

namespace tarnwick {

// Writes the caption file (creating its directory; UTF-8, no BOM) and returns `out_path`.
// `words` carry absolute times; captions are shifted so 0 is `clip_start`. Every style keeps
// its text above the bottom 15 % of the frame, where phone apps draw their buttons:
//   KARAOKE      lines of `max_words_per_line` words lighting up in turn, low in the frame;
//   ACTIVE_WORD  the same lines in white with only the word being spoken coloured and larger;
//   POP          one to three bold words at a time in the middle of the frame, breaking at
//                pauses and sentence ends.
// Throws std::system_error when the file cannot be written.
std::filesystem::path build_ass_subtitles(const std::vector<Word>& words, double clip_start,
                                          double clip_end, const std::filesystem::path& out_path,
                                          size_t max_words_per_line = 4,
                                          bool censor_profanity = true,
                                          CaptionStyle style = CaptionStyle::KARAOKE);

}  // namespace tarnwick
