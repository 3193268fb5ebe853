/*
 * Translates Windows error numbers into the errno values that portable code compares against, and
 * wraps the result in an exception for the caller to throw.
 */
#include "app/platform/windows_error.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>

namespace tarnwick::platform {

std::error_code windows_error_code(unsigned long code) {
  // Each case below sets this before leaving the switch and the default returns directly, so 0,
  // which would mean success, does not reach the final return.
  int posix = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: posix = ENOENT; break;
    case ERROR_ACCESS_DENIED: posix = EACCES; break;
    case ERROR_WRITE_PROTECT: posix = EROFS; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: posix = ENOSPC; break;
    case ERROR_NOT_SAME_DEVICE: posix = EXDEV; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: posix = EEXIST; break;
    case ERROR_DIRECTORY: posix = ENOTDIR; break;
    case ERROR_DIR_NOT_EMPTY: posix = ENOTEMPTY; break;
    case ERROR_BAD_EXE_FORMAT: posix = ENOEXEC; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: posix = ENOMEM; break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: posix = EPIPE; break;
    case ERROR_INVALID_PARAMETER: posix = EINVAL; break;
    case ERROR_FILENAME_EXCED_RANGE: posix = ENAMETOOLONG; break;
    // Winsock codes end here too: 10061 keeps its number and takes its text from the system
    // category.
    default: return {static_cast<int>(code), std::system_category()};
  }
  return {posix, std::generic_category()};
}

std::system_error windows_error(unsigned long code, const std::string& what) {
  return std::system_error(windows_error_code(code), what);
}

}  // namespace tarnwick::platform
