// Text put into a media tool's arguments: paths inside filter graphs and fixed-point numbers.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick {

// The text to put between single quotes after a filter name such as ass=: the absolute,
// symlink-resolved path with backslashes turned into slashes, every colon escaped as "\:",
// every '=' as "\=" and every single quote as "\'\''" (so C:\Users\O'Neil\x.ass becomes
// C\:/Users/O\'\''Neil/x.ass). Other characters, spaces and ,;[] included, pass unchanged.
// With a `working_dir` (the directory the tool runs in) the path is written relative to it
// when it can be ("c1.ass", "../cache/f.txt"): some Windows builds of ffmpeg open filter files
// with the narrow C library, which cannot reach a folder whose name has non-ASCII letters (a
// user named Zoë), while the names below the data folder are ASCII.
std::string ffmpeg_escape_path(const std::filesystem::path& path,
                               const std::filesystem::path& working_dir = {});

// `value` in fixed-point notation with exactly `decimals` decimals, correctly rounded from the
// exact binary value (12.5 with 3 gives "12.500"), as media tool arguments want it.
std::string format_fixed(double value, int decimals);

}  // namespace tarnwick
