/*
 * Converts, selects and checks the words of a clip's captions. Edited words arrive as JSON and
 * pass through one parser, whether they are to be shown or carried over a trim; without an edit
 * the transcript supplies them. Selection pulls overlapping times into order, while the check
 * changes nothing and throws at the first bad word.
 */
#include "app/pipeline/caption_words.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/utils/tool_arguments.h"
#include "app/utils/utf8.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

std::string _trimmed(const std::string& s) { return std::string(strip_whitespace(s)); }

// Rounding of stored times: a millisecond's slack so that times shown with three decimals and
// sent back are still inside the clip.
constexpr double SLACK_SECONDS = 0.0005;

}  // namespace

std::string caption_words_to_json(const std::vector<Word>& words) {
  // Starts as an explicit array, so that an empty list gives [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Word& w : words)
    out.push_back(nlohmann::ordered_json{{"start", w.start}, {"end", w.end}, {"text", w.text}});
  return to_compact_json(out);
}

std::vector<Word> caption_words_from_json(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // meets the same error.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) throw std::runtime_error("edited caption words are not a JSON array");
  std::vector<Word> out;
  for (const auto& w : doc) {
    if (!w.is_object() || !w.contains("start") || !w["start"].is_number() || !w.contains("end") ||
        !w["end"].is_number() || !w.contains("text") || !w["text"].is_string())
      throw std::runtime_error("edited caption word " + std::to_string(out.size() + 1) +
                               " is unreadable");
    out.push_back(
        Word{w["start"].get<double>(), w["end"].get<double>(), w["text"].get<std::string>()});
  }
  return out;
}

std::vector<Word> clip_caption_words(const std::optional<std::string>& edited,
                                     const Transcript& transcript, double start, double end) {
  std::vector<Word> words;
  // An edit holding [] still counts as an edit: the transcript is not consulted and the clip shows
  // no words.
  if (edited) {
    for (Word& w : caption_words_from_json(*edited))
      if (w.start >= start - SLACK_SECONDS && w.end <= end + SLACK_SECONDS)
        words.push_back(std::move(w));
  } else {
    words = transcript.words_in_range(start, end);
  }
  // Each word is held between the previous end and the clip's end: after 10.0 to 10.6, a word at
  // 10.4 to 11.0 becomes 10.6 to 11.0.
  double previous_end = start;
  for (Word& w : words) {
    w.start = std::clamp(w.start, previous_end, end);
    w.end = std::clamp(w.end, w.start, end);
    previous_end = w.end;
  }
  return words;
}

std::string caption_words_after_trim(const std::string& edited, double old_start, double old_end,
                                     const Transcript& transcript, double start, double end) {
  std::vector<Word> words;
  for (Word& w : caption_words_from_json(edited))
    if (w.start >= start - SLACK_SECONDS && w.end <= end + SLACK_SECONDS)
      words.push_back(std::move(w));
  // Inside the old range the edit decides, so a word deleted there does not return. Going from
  // 10-20 to 8-22, a transcript word at 8.2-8.9 is added, while 12.0-12.4 and the straddling
  // 9.8-10.3 are not.
  for (Word& w : transcript.words_in_range(start, end))
    if (w.end <= old_start + SLACK_SECONDS || w.start >= old_end - SLACK_SECONDS) {
      w.text = _trimmed(w.text);
      words.push_back(std::move(w));
    }
  // Transcript words from before the old start were appended last; on equal starts the edited word
  // stays first.
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return a.start < b.start; });
  return caption_words_to_json(words);
}

void check_caption_words(const std::vector<Word>& words, double start, double end) {
  double previous_end = start;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    const auto fail = [&](const std::string& why) {
      throw std::invalid_argument(
          "word " + std::to_string(i + 1) + " (" +
          to_compact_json(nlohmann::json(_trimmed(w.text))) +
          "): " + why);
    };
    if (_trimmed(w.text).empty()) fail("the text is empty");
    // Must precede the comparisons below, which are false for NaN and would let it through.
    if (!std::isfinite(w.start) || !std::isfinite(w.end)) fail("its times must be numbers");
    if (w.start < start - SLACK_SECONDS)
      fail("starts at " + format_fixed(w.start, 3) + ", before the clip's start " +
           format_fixed(start, 3));
    if (w.end > end + SLACK_SECONDS)
      fail("ends at " + format_fixed(w.end, 3) + ", after the clip's end " + format_fixed(end, 3));
    if (w.end < w.start) fail("ends before it starts");
    if (w.end == w.start) fail("has no length: it must end after it starts");
    if (w.start < previous_end - SLACK_SECONDS)
      fail("starts at " + format_fixed(w.start, 3) + ", before the previous word ends at " +
           format_fixed(previous_end, 3));
    // The slack lets a word end slightly before the previous one; max keeps the limit from moving
    // backwards.
    previous_end = std::max(previous_end, w.end);
  }
}

}  // namespace tarnwick
