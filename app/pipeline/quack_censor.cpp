#include "app/pipeline/quack_censor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "app/config.h"
#include "app/pipeline/quack_censor_internal.h"
#include "app/utils/ascii.h"
#include "app/utils/atomic_file.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

const std::set<std::string> PROFANITY_WORDS = {
    "cock",     "cunt",     "damn",      "dick",         "fuck",          "piss",    "shit",
    "slut",     "bitch",    "whore",     "douche",       "fucked",        "fucker",  "fuckin",
    "pissed",   "shitty",   "asshole",   "bastard",      "bitches",       "fucking", "goddamn",
    "bullshit", "dickhead", "douchebag", "motherfucker", "motherfucking",
};

namespace {

std::string _filter_graph(const std::vector<std::pair<double, double>>& windows,
                          std::optional<double> quack_gain_db) {
  const std::string gain =
      quack_gain_db ? "volume=" + format_fixed(*quack_gain_db, 1) + "dB," : std::string();
  std::string mute;
  for (const auto& [start, end] : windows) {
    if (!mute.empty()) mute += ',';
    mute += "volume=enable='between(t," + format_fixed(start, 3) + "," + format_fixed(end, 3) +
            ")':volume=0";
  }
  std::string graph = "[0:a]" + mute + "[muted]";
  std::string labels;
  for (size_t i = 0; i < windows.size(); ++i) {
    const long long delay_ms = std::max(0LL, static_cast<long long>(windows[i].first * 1000.0));
    const std::string label = "[q" + std::to_string(i) + "]";
    graph += ";[1:a]" + gain + "adelay=" + std::to_string(delay_ms) + "|" +
             std::to_string(delay_ms) + label;
    labels += label;
  }
  // normalize=0: by default amix divides every input by the number of inputs still playing,
  // and a delayed quack "plays" (as silence) from 0, so the clip's own sound would be quieter
  // until the last quack ends and then jump back up. Summing keeps it at its own level.
  graph += ";[muted]" + labels + "amix=inputs=" + std::to_string(windows.size() + 1) +
           ":duration=first:dropout_transition=0:normalize=0[aout]";
  return graph;
}

// Loudness is compared over 100 ms stretches, about a syllable; stretches below -50 dBFS are
// pauses and do not count.
constexpr double LEVEL_WINDOW_SECONDS = 0.1;
constexpr double SILENCE_DB = -50.0;
constexpr int LEVEL_RATE = 16000;

constexpr size_t MAX_INLINE_GRAPH = 16 * 1024;

}  // namespace

std::optional<double> typical_level_db(const fs::path& media) {
  const std::string raw =
      run({settings.ffmpeg_path, "-v", "error", "-i", media.string(), "-map", "0:a:0", "-ac", "1",
           "-ar", std::to_string(LEVEL_RATE), "-f", "f32le", "pipe:1"});
  const size_t count = raw.size() / sizeof(float);
  const size_t window = size_t(LEVEL_WINDOW_SECONDS * LEVEL_RATE);
  std::vector<double> levels;
  for (size_t at = 0; at + window <= count; at += window) {
    double energy = 0;
    for (size_t i = at; i < at + window; ++i) {
      float v;
      std::memcpy(&v, raw.data() + i * sizeof(float), sizeof v);
      energy += double(v) * v;
    }
    const double db = 10.0 * std::log10(energy / double(window) + 1e-20);
    if (db > SILENCE_DB) levels.push_back(db);
  }
  if (levels.empty()) return std::nullopt;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

std::optional<double> quack_gain_db(const fs::path& clip) {
  const auto speech = typical_level_db(clip);
  const auto quack = typical_level_db(QUACK_SOUND_PATH());
  if (!speech || !quack) return std::nullopt;
  // Never more than a little louder than the asset itself, which peaks near full scale.
  return std::clamp(*speech - *quack, -40.0, 6.0);
}

std::string detail::normalize_word(const std::string& word_text) {
  // Lower-case first, then take the first run of a-z. Besides ASCII, only two characters have
  // an ASCII letter as their lower case: KELVIN SIGN (k) and I WITH DOT ABOVE (i + a combining
  // dot, which ends the run).
  std::string lowered;
  lowered.reserve(word_text.size());
  for (size_t i = 0; i < word_text.size();) {
    const size_t len = utf8_char_length(word_text, i);
    const std::string_view ch(word_text.data() + i, len);
    if (len == 1) {
      const char c = word_text[i];
      lowered += ascii_lower(c);
    } else if (ch == "\u212A") {
      lowered += 'k';
    } else if (ch == "\u0130") {
      lowered += "i\u0307";
    } else {
      lowered += ch;
    }
    i += len;
  }
  const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto first = std::find_if(lowered.begin(), lowered.end(), is_letter);
  const auto last = std::find_if_not(first, lowered.end(), is_letter);
  return std::string(first, last);
}

bool is_profane(const std::string& word_text) {
  return PROFANITY_WORDS.count(detail::normalize_word(word_text)) > 0;
}

std::string censor_word_text(const std::string& word_text) {
  const std::string_view core = strip_whitespace(word_text);
  if (core.empty()) return word_text;
  const size_t lead = size_t(core.data() - word_text.data());
  std::string out = word_text.substr(0, lead);
  const size_t first_len = utf8_char_length(core, 0);
  size_t masked = 0;
  for (size_t pos = first_len; pos < core.size(); pos += utf8_char_length(core, pos)) ++masked;
  // A one-character core still hides its only character.
  if (masked == 0)
    out += '*';
  else
    out.append(core.substr(0, first_len)).append(masked, '*');
  out += word_text.substr(lead + core.size());
  return out;
}

std::vector<std::pair<double, double>> find_profane_windows(const std::vector<Word>& words,
                                                            double clip_start, double clip_end) {
  std::vector<std::pair<double, double>> windows;
  for (const Word& w : words) {
    if (!is_profane(w.text)) continue;
    const double start = std::max(0.0, w.start - clip_start - PAD_SECONDS);
    const double end = std::min(clip_end - clip_start, w.end - clip_start + PAD_SECONDS);
    if (end > start) windows.emplace_back(start, end);
  }
  return windows;
}

std::vector<std::pair<double, double>> merge_windows(
    std::vector<std::pair<double, double>> windows) {
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, w.second);
    else
      merged.push_back(w);
  }
  return merged;
}

fs::path apply_quack_censor(const fs::path& video_path,
                            const std::vector<std::pair<double, double>>& profane_windows,
                            const fs::path& out_path, std::optional<double> quack_gain_db) {
  if (profane_windows.empty()) return video_path;
  // Words said close together give overlapping windows: one quack covers them, or the quacks
  // would pile up over each other.
  const std::string graph = _filter_graph(merge_windows(profane_windows), quack_gain_db);
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());

  // Written under a temporary name so a failed pass never leaves a half-written file that
  // looks finished.
  PartialFile out(out_path);
  // One argument may hold at most 128 KiB on Linux (and a whole Windows command line 32 K
  // characters): a clip full of swear words gets its graph from a file instead.
  std::vector<std::string> filter = {"-filter_complex", graph};
  std::optional<PartialFile> script;
  if (graph.size() > MAX_INLINE_GRAPH) {
    script.emplace(out_path.parent_path() / (out_path.stem().string() + ".filter.txt"));
    write_file_atomically(script->path(), graph);
    filter = {"-filter_complex_script", script->path().string()};
  }
  std::vector<std::string> args = {settings.ffmpeg_path, "-y", "-i", video_path.string(), "-i",
                                   QUACK_SOUND_PATH().string()};
  args.insert(args.end(), filter.begin(), filter.end());
  args.insert(args.end(), {"-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a",
                           "160k", "-movflags", "+faststart", out.path().string()});
  run(args);
  out.commit();
  return out_path;
}

}  // namespace tarnwick
