// Windows error codes (GetLastError, WSAGetLastError) as std::error_code, for the *_windows.cpp
// files of this folder only.
#pragma once

#include <string>
#include <system_error>

namespace tarnwick::platform {

// Codes with a POSIX counterpart (file not found, access denied, disk full, another drive...) in
// the generic category, so that callers compare with std::errc and read the same reason text on
// both platforms (disk_errors, move_file_into_place); the rest in the system category.
std::error_code windows_error_code(unsigned long code);

// std::system_error(windows_error_code(code), what): "cannot start ffmpeg: No such file or directory".
std::system_error windows_error(unsigned long code, const std::string& what);

}  // namespace tarnwick::platform
