// What the launcher needs from the desktop it runs on, one file per platform
// (desktop_posix.cpp, desktop_windows.cpp): where its own file is, a log in place of the
// console, a last line when it crashes, and the user's browser.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::platform {

// The folder holding the running program's file; empty when the system cannot say.
std::filesystem::path program_dir();

// Makes `dir` the current directory. Throws std::system_error.
void change_directory(const std::filesystem::path& dir);

// Standard output and standard error append to `log` from now on, at the level of the
// system's handles, so that what the C library, the C++ streams and crashing code write all
// reaches it. Both are flushed at every line end. Throws std::system_error.
void send_output_to(const std::filesystem::path& log);

// A fatal fault (a bad memory access, an abort) writes one line and what can be told of the
// stack to standard error before the process ends as it would have.
void log_fatal_faults();

// This process's number, as the system's tools show it.
long process_id();

// Opens `url` in the user's default browser and returns without waiting for it. False, with
// the reason on standard error, when no browser could be started.
bool open_in_browser(const std::string& url);

}  // namespace tarnwick::platform
