#include "app/pipeline/captions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/pipeline/quack_censor.h"
#include "app/utils/atomic_file.h"
#include "app/utils/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* ASS_HEADER_LINES[] = {
    "[Script Info]",
    "ScriptType: v4.00+",
    "PlayResX: 1080",
    "PlayResY: 1920",
    "WrapStyle: 0",
    "ScaledBorderAndShadow: yes",
    "",
    "[V4+ Styles]",
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
    // "Arial Black" is mapped to a heavy installed face by the renderer's font configuration.
    "Style: Default,Arial Black,72,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,"
    "0,0,1,6,3,2,60,60,240,1",
    "",
    "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
};

// Round half to even (the default floating-point rounding mode).
long long _round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

// A word as shown on screen. A line break inside a word would end the event line early and
// start a new, malformed one, so control characters become spaces. Braces would open an
// override block ("{\\c&H0000FF&}" turns the rest red) and a backslash may start a code (\\N
// breaks the line): braces are written as the renderer's escapes \\{ and \\}, and a backslash
// is followed by an invisible WORD JOINER, so it never pairs with the next character.
std::string _display_text(const std::string& text, bool censor_profanity) {
  std::string shown(strip_whitespace(text));
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (censor_profanity && is_profane(shown)) shown = censor_word_text(shown);
  std::string escaped;
  escaped.reserve(shown.size());
  for (const char c : shown) {
    if (c == '{' || c == '}') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\\') {
      escaped += "\\\u2060";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string _ts(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) seconds = 0.0;
  // Beyond this the whole-unit arithmetic below would overflow; no clip is that long.
  if (seconds > 1e12)
    throw std::invalid_argument("caption time out of range: " + std::to_string(seconds));
  const double in_minute = std::fmod(seconds, 60.0);
  const double whole = std::floor(in_minute);
  const long long centis = _round_even((in_minute - whole) * 100.0);
  // Recombine from whole units so a rounded-up 100 carries through seconds, minutes and hours.
  const long long total_whole_seconds =
      static_cast<long long>(std::floor(seconds / 3600.0)) * 3600 +
      static_cast<long long>(std::floor(std::fmod(seconds, 3600.0) / 60.0)) * 60 +
      static_cast<long long>(whole);
  const long long total = total_whole_seconds * 100 + centis;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", total / 360000, total / 6000 % 60,
                total / 100 % 60, total % 100);
  return buf;
}

std::vector<std::vector<Word>> _group_into_lines(const std::vector<Word>& words,
                                                 size_t max_words_per_line) {
  if (max_words_per_line == 0) throw std::invalid_argument("max_words_per_line must be at least 1");
  std::vector<std::vector<Word>> lines;
  for (size_t i = 0; i < words.size(); i += max_words_per_line) {
    const size_t end = std::min(words.size(), i + max_words_per_line);
    lines.emplace_back(words.begin() + long(i), words.begin() + long(end));
  }
  return lines;
}

fs::path build_ass_subtitles(const std::vector<Word>& words, double clip_start, double clip_end,
                             const fs::path& out_path, size_t max_words_per_line,
                             bool censor_profanity) {
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());

  std::string content;
  for (const char* line : ASS_HEADER_LINES) content.append(line).append("\n");
  const double clip_length = clip_end - clip_start;
  for (const auto& line : _group_into_lines(words, max_words_per_line)) {
    const double line_start = std::max(0.0, line.front().start - clip_start);
    double line_end = std::max(line_start, line.back().end - clip_start);
    if (line_end > clip_length) line_end = clip_length;

    std::string text;
    for (const Word& w : line) {
      const long long centis = std::max(1LL, _round_even((w.end - w.start) * 100.0));
      text += "{\\k" + std::to_string(centis) + "}" + _display_text(w.text, censor_profanity) + " ";
    }
    text.pop_back();
    content +=
        "Dialogue: 0," + _ts(line_start) + "," + _ts(line_end) + ",Default,,0,0,0,," + text + "\n";
  }
  if (words.empty()) content += "\n";

  write_file_atomically(out_path, content);
  return out_path;
}

}  // namespace tarnwick
