// Memory from the operating system: read-only file maps and large zeroed buffers.
// The only place in the engine that calls mmap/madvise (memory_posix.cpp) or their Windows
// counterparts (memory_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace tarnwick::speech::platform {

// A read-only map of a whole file.
class MappedFile {
 public:
  // Throws ModelError "cannot open <path>: <reason>".
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // Says that bytes [offset, offset + size) will not be read again: their pages leave the
  // process's resident memory (they stay in the page cache). Loading calls this after
  // converting each variable so the file and the converted weights are never both resident.
  void release(size_t offset, size_t size) const;

 private:
  std::filesystem::path path_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Zero-filled memory aligned to 64 bytes. Buffers of 2 MiB and more ask for transparent huge
// pages: on our machines first-touch page faults cost about as much as the encoder's
// arithmetic when buffers sit on 4 KiB pages.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t bytes);  // throws std::bad_alloc
  ~Buffer();
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  // The same on every platform: the destructor frees whichever way the block was made.
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      this->~Buffer();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size() const { return size_; }
  void* data() const { return data_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  // Returns the pages to the OS; the contents read as zero afterwards. Throws std::bad_alloc when
  // the system will not give pages back (Windows, which commits them again at once).
  void discard();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace tarnwick::speech::platform
