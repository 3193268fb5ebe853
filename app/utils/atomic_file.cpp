#include "app/utils/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick {

namespace fs = std::filesystem;

fs::path partial_path_for(const fs::path& final_path) {
  // Keep the extension last: ffmpeg picks the output format from the file name.
  fs::path p = final_path;
  p.replace_filename(final_path.stem().string() + ".partial-" + std::to_string(getpid()) +
                     final_path.extension().string());
  return p;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path tmp = partial_path_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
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
}

void commit_file(const fs::path& partial, const fs::path& path) { fs::rename(partial, path); }

}  // namespace tarnwick
