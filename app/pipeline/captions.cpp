#include "app/pipeline/captions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/pipeline/captions_internal.h"
#include "app/pipeline/quack_censor.h"
#include "app/platform/fonts.h"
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
};

constexpr const char* ASS_EVENTS_LINES[] = {
    "",
    "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
};

// The styles' font, then the rest of each style line. "Arial Black" where the renderer can reach
// it (on Linux its font configuration maps the name to the heavy face); elsewhere that face by
// its own name, which the renderer loads from assets/fonts.
constexpr const char* STYLE_START = "Style: Default,";
constexpr const char* HEAVY_FACE = "Roboto Black";
// The bottom margins (360 of 1920) keep text, outline and shadow above the bottom 15 %
// (288 px), where phone apps draw their own buttons.
constexpr const char* KARAOKE_STYLE =
    ",72,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,6,3,2,60,60,360,1";
constexpr const char* ACTIVE_WORD_STYLE =
    ",72,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,6,3,2,60,60,360,1";
// Middle-centre (alignment 5), large, with a heavier outline.
constexpr const char* POP_STYLE =
    ",112,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,8,4,5,80,80,0,1";

// The spoken word in ACTIVE_WORD: yellow (ASS writes blue, green, red) and a quarter larger.
constexpr const char* ACTIVE_WORD_ON = "{\\c&H00E6FF&\\fscx125\\fscy125}";
constexpr const char* ACTIVE_WORD_OFF = "{\\r}";
// POP words spring from 80 % to full size in their first 0.1 s.
constexpr const char* POP_ENTRY = "{\\fscx80\\fscy80\\t(0,100,\\fscx100\\fscy100)}";
constexpr size_t POP_MAX_WORDS = 3;
constexpr double POP_PAUSE_SECONDS = 0.35;  // a longer gap starts a new group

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
  if (censor_profanity) {
    // An edited caption word may hold several words ("damn there"): each is masked on its own.
    std::string masked;
    for (size_t at = 0; at <= shown.size();) {
      const size_t space = std::min(shown.find(' ', at), shown.size());
      const std::string piece = shown.substr(at, space - at);
      masked += is_profane(piece) ? censor_word_text(piece) : piece;
      if (space < shown.size()) masked += ' ';
      at = space + 1;
    }
    shown = std::move(masked);
  }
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

std::string detail::ass_time(double seconds) {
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

std::vector<std::vector<Word>> detail::group_into_lines(const std::vector<Word>& words,
                                                 size_t max_words_per_line) {
  if (max_words_per_line == 0) throw std::invalid_argument("max_words_per_line must be at least 1");
  std::vector<std::vector<Word>> lines;
  for (size_t i = 0; i < words.size(); i += max_words_per_line) {
    const size_t end = std::min(words.size(), i + max_words_per_line);
    lines.emplace_back(words.begin() + long(i), words.begin() + long(end));
  }
  return lines;
}

namespace {

struct Event {
  double start, end;
  std::string text;
};

std::string _dialogue(const Event& e) {
  return "Dialogue: 0," + detail::ass_time(e.start) + "," + detail::ass_time(e.end) + ",Default,,0,0,0,," + e.text + "\n";
}

// KARAOKE: one event per line, each word's \k duration its own length.
std::vector<Event> _karaoke_events(const std::vector<std::vector<Word>>& lines, double clip_start,
                                   double clip_length, bool censor) {
  std::vector<Event> out;
  for (const auto& line : lines) {
    const double line_start = std::max(0.0, line.front().start - clip_start);
    double line_end = std::max(line_start, line.back().end - clip_start);
    if (line_end > clip_length) line_end = clip_length;
    std::string text;
    for (const Word& w : line) {
      const long long centis = std::max(1LL, _round_even((w.end - w.start) * 100.0));
      text += "{\\k" + std::to_string(centis) + "}" + _display_text(w.text, censor) + " ";
    }
    text.pop_back();
    out.push_back({line_start, line_end, std::move(text)});
  }
  return out;
}

// ACTIVE_WORD: the line shown once per word, that word marked, from its start to the next
// word's start (the last to the line's end), so the mark never leaves a gap.
std::vector<Event> _active_word_events(const std::vector<std::vector<Word>>& lines,
                                       double clip_start, double clip_length, bool censor) {
  std::vector<Event> out;
  for (const auto& line : lines) {
    const double line_start = std::max(0.0, line.front().start - clip_start);
    const double line_end =
        std::min(clip_length, std::max(line_start, line.back().end - clip_start));
    std::vector<std::string> shown;
    for (const Word& w : line) shown.push_back(_display_text(w.text, censor));
    for (size_t i = 0; i < line.size(); ++i) {
      const double start =
          i == 0 ? line_start : std::clamp(line[i].start - clip_start, line_start, line_end);
      const double end = i + 1 == line.size()
                             ? line_end
                             : std::clamp(line[i + 1].start - clip_start, start, line_end);
      if (end <= start) continue;  // a word of no length is never on screen
      std::string text;
      for (size_t k = 0; k < line.size(); ++k) {
        if (k) text += ' ';
        text += k == i ? ACTIVE_WORD_ON + shown[k] + ACTIVE_WORD_OFF : shown[k];
      }
      out.push_back({start, end, std::move(text)});
    }
  }
  return out;
}

bool _ends_sentence(const std::string& text) {
  const std::string_view t = strip_whitespace(text);
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?' || t.back() == ',');
}

// POP: groups of up to three words, cut at pauses and sentence ends; each shown from its first
// word's start until the next group starts (at most to its own last word's end).
std::vector<Event> _pop_events(const std::vector<Word>& words, double clip_start,
                               double clip_length, bool censor) {
  std::vector<std::vector<Word>> groups;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool fresh = groups.empty() || groups.back().size() >= POP_MAX_WORDS ||
                       words[i].start - groups.back().back().end > POP_PAUSE_SECONDS ||
                       _ends_sentence(groups.back().back().text);
    if (fresh) groups.emplace_back();
    groups.back().push_back(words[i]);
  }
  std::vector<Event> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    const double start = std::max(0.0, group.front().start - clip_start);
    double end = std::min(clip_length, std::max(start, group.back().end - clip_start));
    if (g + 1 < groups.size())
      end = std::min(end, std::max(start, groups[g + 1].front().start - clip_start));
    std::string text = POP_ENTRY;
    for (size_t k = 0; k < group.size(); ++k) {
      if (k) text += ' ';
      text += _display_text(group[k].text, censor);
    }
    out.push_back({start, end, std::move(text)});
  }
  return out;
}

}  // namespace

fs::path build_ass_subtitles(const std::vector<Word>& words, double clip_start, double clip_end,
                             const fs::path& out_path, size_t max_words_per_line,
                             bool censor_profanity, CaptionStyle style) {
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());

  std::string content;
  for (const char* line : ASS_HEADER_LINES) content.append(line).append("\n");
  content += STYLE_START;
  content += platform::arial_black_reachable() ? "Arial Black" : HEAVY_FACE;
  content += style == CaptionStyle::POP           ? POP_STYLE
             : style == CaptionStyle::ACTIVE_WORD ? ACTIVE_WORD_STYLE
                                                  : KARAOKE_STYLE;
  content += "\n";
  for (const char* line : ASS_EVENTS_LINES) content.append(line).append("\n");

  const double clip_length = clip_end - clip_start;
  const auto lines = detail::group_into_lines(words, max_words_per_line);
  std::vector<Event> events;
  switch (style) {
    case CaptionStyle::KARAOKE:
      events = _karaoke_events(lines, clip_start, clip_length, censor_profanity);
      break;
    case CaptionStyle::ACTIVE_WORD:
      events = _active_word_events(lines, clip_start, clip_length, censor_profanity);
      break;
    case CaptionStyle::POP:
      events = _pop_events(words, clip_start, clip_length, censor_profanity);
      break;
  }
  for (const Event& e : events) content += _dialogue(e);
  if (words.empty()) content += "\n";

  write_file_atomically(out_path, content);
  return out_path;
}

}  // namespace tarnwick
