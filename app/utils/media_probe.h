// What ffprobe says about a media file: the whole document, and its duration.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/utils/process.h"  // FFmpegError, which the probes throw

namespace tarnwick {

// The JSON document that ffprobe prints for `path` (-show_format -show_streams).
// Throws FFmpegError when ffprobe fails (not a media file, missing file) and
// std::runtime_error naming the file when its output is not JSON.
nlohmann::json probe(const std::filesystem::path& path);

// The duration from probe(path)["format"]["duration"].
// Throws std::runtime_error naming the file when the member is missing, or is not a finite,
// non-negative decimal number (read independently of the C locale).
double get_duration_seconds(const std::filesystem::path& path);

// The same, from a document probe() already gave for `path` (named in the messages).
double duration_from_probe(const nlohmann::json& doc, const std::filesystem::path& path);

}  // namespace tarnwick
