#include "app/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

std::error_code _errno() { return {errno, std::generic_category()}; }

// Makes a finished rename durable. Best effort: the file is complete whether or not this
// succeeds, and a lost rename only means the stage runs again.
void _sync_directory_of(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<FileFailure> write_durably(const fs::path& file, std::string_view content) {
  using Step = FileFailure::Step;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FileFailure{Step::OPEN, _errno()};
  auto fail = [&](Step step) {
    const std::error_code code = _errno();
    ::close(fd);
    return FileFailure{step, code};
  };
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::WRITE);
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd) != 0) return fail(Step::SYNC);
  if (::close(fd) != 0) return FileFailure{Step::CLOSE, _errno()};
  return std::nullopt;
}

std::optional<FileFailure> sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileFailure{FileFailure::Step::OPEN, _errno()};
  const int sync_rc = ::fsync(fd);
  const std::error_code code = _errno();
  ::close(fd);
  if (sync_rc != 0) return FileFailure{FileFailure::Step::SYNC, code};
  return std::nullopt;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return _errno();
  _sync_directory_of(to);
  return {};
}

}  // namespace tarnwick::platform
