#include "app/utils/disk_errors.h"

#include <cerrno>
#include <system_error>

#include "app/utils/process.h"

namespace tarnwick {

namespace {

// A full quota, which std::errc has no name for. Windows reports it as a full disk.
bool _quota_exceeded(const std::error_code& c) {
#ifdef EDQUOT
  return c.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
#else
  (void)c;
  return false;
#endif
}

}  // namespace

std::optional<std::string> disk_problem(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& c = sys->code();
    if (c == std::errc::no_space_on_device || _quota_exceeded(c)) return DISK_FULL_MESSAGE;
    if (c == std::errc::read_only_file_system || c == std::errc::permission_denied ||
        c == std::errc::operation_not_permitted)
      return DISK_READ_ONLY_MESSAGE;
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
