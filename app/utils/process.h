// Running the media tools (ffmpeg, ffprobe) as child processes: the calls, the failure they
// report and the environment they get. Starting and reaping a child is app/platform/process.h's.
//
// Only the worker thread runs media tools, but run() itself is safe to call from any thread,
// and its children end with the process whichever thread started them.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

// A media tool that ran and exited unsuccessfully (non-zero status, or killed by a signal).
// Message: "Command failed ({returncode}): {command}\n{last 4000 characters of stderr}",
// where {command} is the arguments joined by single spaces, unquoted. For a signal the return
// code reads "killed by signal N". The message is always valid UTF-8: bytes of the tool's
// output that are not are replaced by U+FFFD, and characters are counted, not bytes.
class FFmpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts cmd[0] (looked up on PATH when it has no slash) with exactly cmd[1..], no shell,
// standard input /dev/null (never the server's terminal), every other inherited descriptor closed
// in the child and its signal dispositions and mask at their defaults. Standard output and standard
// error are read concurrently and captured in full, so a tool that writes megabytes to both never
// blocks. Waits without a time limit. Returns the captured standard output. Throws FFmpegError for
// an unsuccessful run, std::system_error when the program cannot be started at all (missing
// program: "cannot start ffmpeg: No such file or directory"). The child is always reaped, also when
// reading its output fails.
// Under a Cancellation (cancellation.h) the child is killed when it is cancelled, and run()
// throws Cancelled instead of starting or instead of reporting the killed tool.
// With a `working_dir`, the tool starts there, so paths relative to it reach it as they are
// (see ffmpeg_escape_path).
std::string run(const std::vector<std::string>& cmd, const std::filesystem::path& working_dir = {});

// Receives a child's standard output piece by piece, in order.
using OutputSink = std::function<void(const char* data, size_t size)>;

// As run(), but standard output goes to `on_output` as it arrives instead of being captured, so
// a tool's large output (decoded frames) is used while the tool still works. An exception from
// `on_output` ends the tool (its output pipe closes) and propagates once the tool is reaped.
void run_streaming(const std::vector<std::string>& cmd, const OutputSink& on_output);

// Extra environment entries ("NAME=value") given to every child of run(), on top of the
// process's own environment. Set once at start-up (the caption font configuration uses it).
void set_child_environment(std::vector<std::string> extra);

}  // namespace tarnwick
