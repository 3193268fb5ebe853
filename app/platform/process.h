// Starting a child process and collecting it, one file per platform (process_posix.cpp;
// CreateProcessW and its pipes go in process_windows.cpp). What the child may inherit, how
// its output is read and how it is reaped are this layer's; the message of a failed run and
// the checks for cancellation are app/utils/process.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// How a child ended.
struct ChildEnd {
  enum class How { Exited, Signalled, Other };
  How how = How::Other;
  int value = 0;  // the exit status, the signal number, or the raw wait status
  bool succeeded() const { return how == How::Exited && value == 0; }
};

// What identifies a running child to kill_child: its process id on POSIX, the handle of the job
// object holding it on Windows. Always above 0.
using ChildId = std::intptr_t;

// Ends the child at once (SIGKILL; TerminateJobObject), however busy it is. The caller makes sure
// `id` still names that child (Cancellation clears it before the child is reaped).
void kill_child(ChildId id);

// Receives a child's standard output piece by piece, in order.
using ChildOutput = std::function<void(const char* data, size_t size)>;

// Starts cmd[0] (looked up on PATH when it has no slash; on Windows, where a name without an
// extension is tried with ".exe" too, never in the current folder) with exactly cmd[1..], no shell,
// standard input the null device, no other descriptor or handle of ours, default signal
// dispositions, and our environment with `extra_env` ("NAME=value") added or replacing entries
// of the same name. Reads standard output (into `out_text`, or to `on_output` when given) and
// standard error (into `err_text`) until both end, then reaps the child and says how it ended.
// Registers the child with the calling thread's Cancellation while it runs. The child ends
// with our process however that ends. It starts in `working_dir` when one is given (ours
// otherwise); a relative cmd[0] is still found from ours. Precondition: `cmd` is not empty.
// Throws std::system_error when the program cannot be started ("cannot start ffmpeg: No such
// file or directory") or its output cannot be read; what `on_output` throws ends the child
// and propagates. The child is reaped on every way out.
ChildEnd run_child(const std::vector<std::string>& cmd, const std::vector<std::string>& extra_env,
                   std::string& out_text, std::string& err_text, const ChildOutput* on_output,
                   const std::filesystem::path& working_dir = {});

}  // namespace tarnwick::platform
