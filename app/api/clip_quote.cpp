/*
 * Builds a clip's quote from the words clip_caption_words selects, the same call that answers a
 * request for the clip's words, so quote and captions agree. Edited words need no transcript file;
 * otherwise the job's transcript.json is read.
 */
#include "app/api/clip_quote.h"


#include "app/config.h"
#include "app/pipeline/caption_words.h"
#include "app/utils/read_file.h"
#include "app/utils/utf8.h"

namespace tarnwick {

std::string quote_of_words(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) {
    const std::string_view text = strip_whitespace(w.text);
    if (text.empty()) continue;
    // Tests the output, not the position, so blank words add no space: " a", " ", "b" gives "a b".
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

std::string clip_quote(const Clip& clip, const std::optional<std::string>& edited) {
  try {
    Transcript transcript;
    if (!edited) {
      const std::optional<std::string> text =
          read_file_if_present(settings.work_dir / clip.job_id / "transcript.json");
      if (!text) return clip.transcript_text;
      transcript = transcript_from_json(*text);
    }
    return quote_of_words(clip_caption_words(edited, transcript, clip.start_time, clip.end_time));
  } catch (const std::exception&) {
    // A quote is a courtesy: an unreadable transcript must not refuse the edit.
    return clip.transcript_text;
  }
}

}  // namespace tarnwick
