// Profanity rules (which words, how they are masked, which stretches of a clip to cover) and
// the audio pass that mutes those stretches and plays a quack over them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick {

extern const std::set<std::string> PROFANITY_WORDS;  // 26 lower-case words, matched exactly
inline constexpr double PAD_SECONDS = 0.08;

bool is_profane(const std::string& word_text);
// Keeps surrounding white space and the first character of the core; every later character
// (code point, not byte) becomes '*'.
std::string censor_word_text(const std::string& word_text);

// (start, end) pairs in clip-relative seconds, padded by PAD_SECONDS and clamped to the clip;
// neither sorted nor merged.
std::vector<std::pair<double, double>> find_profane_windows(const std::vector<Word>& words,
                                                            double clip_start, double clip_end);

// The windows in time order, those that overlap or touch joined into one.
std::vector<std::pair<double, double>> merge_windows(
    std::vector<std::pair<double, double>> windows);

// Writes `out_path`: the clip's video stream copied untouched, its audio muted inside each
// window (overlapping windows joined first) with a quack mixed in at each window's start, the
// quack changed by `quack_gain_db` when given (see quack_gain_db()). Returns `out_path`, or
// `video_path` unchanged (running nothing) when there are no windows. Throws FFmpegError.
std::filesystem::path apply_quack_censor(
    const std::filesystem::path& video_path,
    const std::vector<std::pair<double, double>>& profane_windows,
    const std::filesystem::path& out_path, std::optional<double> quack_gain_db = std::nullopt);

// The median level in dBFS of the 100 ms stretches of the first sound track of `media` that
// are not pauses; nothing for a silent track. Throws FFmpegError when ffmpeg cannot read it.
std::optional<double> typical_level_db(const std::filesystem::path& media);

// The gain that brings the quack to the typical level of the speech in `clip` (the asset
// alone sits well above speech), within -40..+6 dB; nothing when the clip has no sound.
std::optional<double> quack_gain_db(const std::filesystem::path& clip);

}  // namespace tarnwick
