// Failures that come from the disk under the data folder (full, read-only), told in words a
// user can act on, whichever layer saw them: a system call, SQLite or a media tool's output.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tarnwick {

inline constexpr const char* DISK_FULL_MESSAGE =
    "Not enough disk space: free some space on the drive that holds Tarnwick's data folder, then "
    "try again.";
inline constexpr const char* DISK_READ_ONLY_MESSAGE =
    "Tarnwick cannot write to its data folder (a read-only disk, or no permission to write "
    "there).";

// DISK_FULL_MESSAGE or DISK_READ_ONLY_MESSAGE when `e` is one of those, else nothing.
std::optional<std::string> disk_problem(const std::exception& e);

}  // namespace tarnwick
