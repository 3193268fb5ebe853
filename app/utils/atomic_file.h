// Files that exist under their final name only when complete.
//
// The stage caches of a job are reused whenever present, so a file cut short by a crash or a
// shutdown must never appear under its final name. Writers go to a temporary name in the same
// directory, are flushed to disk, and are renamed into place (rename is atomic within one
// file system).
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick {

// The temporary name used for `final_path` while it is being written: same directory, a
// ".partial" suffix and the process id, so a leftover from a crashed run is never reused.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// Writes `content` to a temporary file beside `path`, syncs it and renames it over `path`.
// Throws std::system_error naming the path on failure; the temporary file is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Moves a finished temporary file (written by someone else, ffmpeg for example) over `path`
// in one step. Throws std::filesystem::filesystem_error on failure.
void commit_file(const std::filesystem::path& partial, const std::filesystem::path& path);

}  // namespace tarnwick
