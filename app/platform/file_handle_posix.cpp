/*
 * Implements FileHandle and the ways to open one on Linux file descriptors. A failed open yields
 * -1, which equals INVALID, so the openers can wrap the result without a check and the handle
 * tests false. Each handle owns its descriptor until close() or the destructor gives it up. Facts
 * about a file, whether asked by handle or by path, go through the same conversion.
 */
#include "app/platform/file_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

int _fd(std::intptr_t h) { return static_cast<int>(h); }

std::error_code _errno() { return {errno, std::generic_category()}; }

FileInfo _info_of(const struct stat& st) {
  FileInfo i;
  i.regular = S_ISREG(st.st_mode);
  i.directory = S_ISDIR(st.st_mode);
  i.size = static_cast<std::uint64_t>(st.st_size);
  i.modified_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.identity = static_cast<std::uint64_t>(st.st_ino);
  return i;
}

// O_NONBLOCK keeps a FIFO placed in a served tree from hanging the request.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

FileHandle::~FileHandle() {
  if (h_ != INVALID) ::close(_fd(h_));
}

std::size_t FileHandle::read_at(std::uint64_t offset, char* buf, std::size_t n, std::error_code& ec) const {
  ec.clear();
  for (;;) {
    // pread leaves the file position alone, so reads at different offsets through one handle do
    // not disturb each other. The count may be below `n` before the end of the file.
    const ssize_t got = ::pread(_fd(h_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      ec = _errno();
      return 0;
    }
  }
}

std::error_code FileHandle::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(_fd(h_), data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return _errno();
    }
    // write may take only part of the data, so the rest is sent again from where it stopped. After
    // an error, the earlier parts are already in the file.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::optional<FileInfo> FileHandle::info() const {
  struct stat st {};
  if (::fstat(_fd(h_), &st) != 0) return std::nullopt;
  return _info_of(st);
}

std::error_code FileHandle::close() {
  const int fd = _fd(h_);
  // Cleared before closing, even if that fails: the destructor must not close the number again, as
  // it may by then belong to another file. A second close() does nothing and reports success.
  h_ = INVALID;
  if (fd >= 0 && ::close(fd) != 0) return _errno();
  return {};
}

FileHandle open_for_reading(const fs::path& file, std::error_code& ec) {
  const int fd = ::open(file.c_str(), READ_FLAGS);
  ec = fd < 0 ? _errno() : std::error_code();
  return FileHandle(fd);
}

FileHandle create_for_writing(const fs::path& file, std::error_code& ec) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ec = fd < 0 ? _errno() : std::error_code();
  return FileHandle(fd);
}

FileHandle open_beneath(const fs::path& root, const std::string& relative) {
  // An empty name means the root folder itself.
  const std::string rel = relative.empty() ? "." : relative;
  FileHandle root_dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir) return {};
  open_how how{};
  how.flags = READ_FLAGS;
  // The kernel checks every step of the lookup, links included, and refuses one that leaves the
  // root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, _fd(root_dir.native()), rel.c_str(), &how, sizeof how);
  // Only a kernel without openat2 goes on to the fallback; any other failure returns an empty
  // handle.
  if (fd >= 0 || errno != ENOSYS) return FileHandle(fd);

  // Kernels before 5.6: resolve every link, then insist on staying below the root.
  char real_root[PATH_MAX];
  char real_file[PATH_MAX];
  if (!::realpath(root.c_str(), real_root) || !::realpath((root / rel).c_str(), real_file)) return {};
  const std::string r = real_root, f = real_file;
  // The added '/' keeps siblings out: with root /srv/clips, /srv/clips2/a does not start with
  // "/srv/clips/". A root of "/" already ends in one.
  if (f != r && f.rfind(r == "/" ? r : r + "/", 0) != 0) return {};
  return FileHandle(::open(real_file, READ_FLAGS));
}

std::optional<FileInfo> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return _info_of(st);
}

std::string narrow_path(const fs::path& path) { return path.string(); }

}  // namespace tarnwick::platform
