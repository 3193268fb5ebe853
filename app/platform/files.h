// Writing a file durably and moving it over another in one step, one file per platform
// (files_posix.cpp; files_windows.cpp takes every path as UTF-16 at the system boundary). The
// invariants these serve, and the messages built from these results, are app/utils/atomic_file's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarnwick::platform {

// Which step of a durable write failed, and why.
struct FileFailure {
  enum class Step { OPEN, WRITE, SYNC, CLOSE };
  Step step;
  std::error_code code;
};

// Creates or truncates `file`, writes `content` and flushes it to the disk; nullopt when all of
// it succeeded. A file left behind by a failure is the caller's to remove.
std::optional<FileFailure> write_durably(const std::filesystem::path& file, std::string_view content);

// Flushes a finished file (written by another program, ffmpeg for example) to the disk: OPEN or
// SYNC fails.
std::optional<FileFailure> sync_file(const std::filesystem::path& file);

// Moves `from` over `to` in one step and makes the move durable as far as the system allows; an
// empty code on success. On failure `to` is unchanged and `from` still there.
// On Windows a `to` that another program holds open (a browser still reading a clip) is replaced
// only where the system renames the POSIX way (Windows 10 1709 and later) and every holder lets
// the file be deleted, as this program's own reads do (file_handle.h); otherwise the move is
// retried for about two seconds, then fails with std::errc::device_or_resource_busy.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnwick::platform
