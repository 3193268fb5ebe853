// Running the FFmpeg programs as child processes, and the few helpers built on that.
//
// Only the worker thread runs media tools, but run() itself is safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

// A media tool that ran and exited unsuccessfully (non-zero status, or killed by a signal).
// Message: "Command failed ({returncode}): {command}\n{last 4000 characters of stderr}".
// For a signal the return code reads "signal N".
class FFmpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts cmd[0] (looked up on PATH when it has no slash) with exactly cmd[1..], no shell,
// standard input inherited and every other inherited descriptor closed in the child. Standard
// output and standard error are read concurrently and captured in full, so a tool that writes
// megabytes to both never blocks. Waits without a time limit.
// Returns the captured standard output.
// Throws FFmpegError for an unsuccessful run, std::system_error when the program cannot be
// started at all (missing program: "cannot start ffmpeg: No such file or directory").
std::string run(const std::vector<std::string>& cmd);

// Extra environment entries ("NAME=value") given to every child of run(), on top of the
// process's own environment. Set once at start-up (the caption font configuration uses it).
void set_child_environment(std::vector<std::string> extra);

// The JSON document that ffprobe prints for `path` (-show_format -show_streams).
nlohmann::json probe(const std::filesystem::path& path);

// The duration from probe(path)["format"]["duration"].
// Throws std::runtime_error naming the file when the member is missing or not a number.
double get_duration_seconds(const std::filesystem::path& path);

// The text to put between single quotes after a filter name such as ass=: the absolute,
// symlink-resolved path with backslashes turned into slashes and every colon escaped as "\:".
std::string ffmpeg_escape_path(const std::filesystem::path& path);

}  // namespace tarnwick
