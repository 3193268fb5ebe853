#include "app/utils/disk_errors.h"

#include <cerrno>
#include <system_error>

#include "app/utils/process.h"

namespace tarnwick {

std::optional<std::string> disk_problem(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const int err = sys->code().value();
    if (sys->code().category() == std::generic_category() ||
        sys->code().category() == std::system_category()) {
      if (err == ENOSPC || err == EDQUOT) return DISK_FULL_MESSAGE;
      if (err == EROFS || err == EACCES || err == EPERM) return DISK_READ_ONLY_MESSAGE;
    }
  }
  const std::string what = e.what();
  const auto says = [&](const char* words) { return what.find(words) != std::string::npos; };
  // SQLite's words for the same conditions.
  if (says("database or disk is full")) return DISK_FULL_MESSAGE;
  if (says("readonly database")) return DISK_READ_ONLY_MESSAGE;
  // A media tool says it in its error output, after the command line; only the tool's words
  // are read, as a path in the command could hold any text.
  if (dynamic_cast<const FFmpegError*>(&e)) {
    const size_t line_end = what.find('\n');
    const std::string output = line_end == std::string::npos ? "" : what.substr(line_end);
    const auto tool_says = [&](const char* words) {
      return output.find(words) != std::string::npos;
    };
    if (tool_says("No space left on device") || tool_says("Disk quota exceeded"))
      return DISK_FULL_MESSAGE;
    if (tool_says("Read-only file system")) return DISK_READ_ONLY_MESSAGE;
  }
  return std::nullopt;
}

}  // namespace tarnwick
