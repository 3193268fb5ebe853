/*
 * Flushes file contents with fsync and renames one file over another, then syncs the folder
 * holding the new name. For a replacement to survive a crash whole, write_durably or sync_file
 * must succeed on the new file before replace_file moves it.
 */
#include "app/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/platform/file_handle.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

std::error_code _errno() { return {errno, std::generic_category()}; }

// Makes a finished rename durable. Best effort: the file is complete whether or not this
// succeeds, and a lost rename only means the stage runs again.
void _sync_directory_of(const fs::path& path) {
  // A bare name such as "clip.mp4" has no parent path, and an empty path cannot be opened.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<FileFailure> write_durably(const fs::path& file, std::string_view content) {
  using Step = FileFailure::Step;
  std::error_code ec;
  FileHandle f = create_for_writing(file, ec);
  if (!f) return FileFailure{Step::OPEN, ec};
  if (const std::error_code w = f.write_all(content.data(), content.size())) return FileFailure{Step::WRITE, w};
  // The descriptor must still be open here, so the flush comes before close().
  if (::fsync(static_cast<int>(f.native())) != 0) return FileFailure{Step::SYNC, _errno()};
  if (const std::error_code c = f.close()) return FileFailure{Step::CLOSE, c};
  return std::nullopt;
}

std::optional<FileFailure> sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileFailure{FileFailure::Step::OPEN, _errno()};
  const int sync_rc = ::fsync(fd);
  // Saved before the close, which may overwrite errno; it means something only when sync_rc is not
  // 0.
  const std::error_code code = _errno();
  ::close(fd);
  if (sync_rc != 0) return FileFailure{FileFailure::Step::SYNC, code};
  return std::nullopt;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  // rename cannot cross file systems, so both paths must be on the same one.
  if (::rename(from.c_str(), to.c_str()) != 0) return _errno();
  _sync_directory_of(to);
  return {};
}

}  // namespace tarnwick::platform
