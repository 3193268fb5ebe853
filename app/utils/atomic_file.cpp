#include "app/utils/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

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

fs::path partial_path_for(const fs::path& final_path) {
  fs::path p = final_path;
  p.replace_filename(final_path.stem().string() + ".partial" + final_path.extension().string());
  return p;
}

size_t remove_partial_files(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string stem = p.stem().string();
    const bool partial = p.extension() == ".partial" ||
                         (stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".partial") == 0);
    std::error_code file_ec;
    if (partial && it->is_regular_file(file_ec) && fs::remove(p, file_ec)) ++removed;
  }
  return removed;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path tmp = partial_path_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + path.string());
  };
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd) != 0) fail("cannot sync");
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot close " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot rename into " + path.string());
  }
  _sync_directory_of(path);
}

void commit_file(const fs::path& partial, const fs::path& path) {
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw fs::filesystem_error("cannot commit", partial, path,
                               std::error_code(errno, std::generic_category()));
  const int sync_rc = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (sync_rc != 0)
    throw fs::filesystem_error("cannot sync", partial, path,
                               std::error_code(sync_errno, std::generic_category()));
  fs::rename(partial, path);
  _sync_directory_of(path);
}

void move_file_into_place(const fs::path& from, const fs::path& path) {
  try {
    commit_file(from, path);
    return;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::cross_device_link) throw;
  }
  // The two folders are on different file systems: copy beside the target first, so the
  // target still changes in one step.
  PartialFile copy(path);
  fs::copy_file(from, copy.path(), fs::copy_options::overwrite_existing);
  copy.commit();
  std::error_code ec;
  fs::remove(from, ec);
}

PartialFile::PartialFile(fs::path final_path)
    : final_(std::move(final_path)), partial_(partial_path_for(final_)) {}

PartialFile::~PartialFile() {
  if (committed_) return;
  std::error_code ec;
  fs::remove(partial_, ec);  // absent when the writer failed before creating it
}

void PartialFile::commit() {
  commit_file(partial_, final_);
  committed_ = true;
}

}  // namespace tarnwick
