// Files opened by handle, one file per platform (file_handle_posix.cpp, file_handle_windows.cpp):
// the served clips, the zip download, an upload being written, the store's own files. On
// Windows every path reaches the system as UTF-16 and a file open for reading may still be
// replaced or deleted by others (a clip rendered again while a browser downloads it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tarnwick::platform {

struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;  // since the epoch
  // With `device`, tells apart two files that had the same name in turn.
  std::uint64_t device = 0;
  std::uint64_t identity = 0;
};

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& o) noexcept : h_(o.h_) { o.h_ = INVALID; }
  FileHandle& operator=(FileHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  explicit operator bool() const { return h_ != INVALID; }

  // Up to `n` bytes from `offset`: their count, 0 at the end of the file; the error on failure.
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n, std::error_code& ec) const;
  // Appends all of `n` bytes; the error on failure.
  std::error_code write_all(const char* data, std::size_t n);
  std::optional<FileInfo> info() const;
  // Closes now, reporting what the system says (a delayed write error shows here).
  std::error_code close();

  // The system's own handle: a file descriptor on POSIX, a HANDLE on Windows.
  static constexpr std::intptr_t INVALID = -1;
  explicit FileHandle(std::intptr_t native) : h_(native) {}
  std::intptr_t native() const { return h_; }

 private:
  std::intptr_t h_ = INVALID;
};

// Opens an existing file (or folder) for reading. A FIFO does not block the open.
FileHandle open_for_reading(const std::filesystem::path& file, std::error_code& ec);

// Creates `file`, or empties it, for writing.
FileHandle create_for_writing(const std::filesystem::path& file, std::error_code& ec);

// Opens `relative` ('/'-separated UTF-8, holding no ".." part) below the folder `root` for
// reading; a link may not lead out of `root`. An empty handle when it cannot.
FileHandle open_beneath(const std::filesystem::path& root, const std::string& relative);

// What the system says of the file at `path` (links followed); nullopt when it cannot be read.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// A name of the existing `path` for a library that opens files with narrow characters itself
// (pocketsphinx, OpenCV). On Windows those read the ANSI code page, so a folder such as
// "Zoë Ångström" is given by its short 8.3 name, or relative to the current folder, whichever
// is plain ASCII; elsewhere the path as it is.
std::string narrow_path(const std::filesystem::path& path);

}  // namespace tarnwick::platform
