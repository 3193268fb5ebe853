/*
 * Maps model files read-only and hands out zeroed buffers on POSIX systems. A buffer comes from
 * mmap or from the heap depending on its size, and mapped_ records which, so that freeing and
 * discarding take the matching path. A null data_ stands for an empty file or buffer and turns the
 * later calls into no-ops.
 */
#include "platform/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "speech/whisper.h"

namespace tarnwick::speech::platform {

namespace {

constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ModelError("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first; the descriptor is closed by hand because
    // a throw would not release it.
    const int err = errno;
    ::close(fd);
    throw ModelError("cannot open " + path.string() + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelError("cannot open " + path.string() + ": not a regular file");
  }
  size_ = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file keeps a null data_.
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      throw ModelError("cannot map " + path.string() + ": " + std::strerror(err));
    }
    data_ = static_cast<const uint8_t*>(p);
    // The loader reads front to back once.
    ::madvise(p, size_, MADV_SEQUENTIAL);
  }
  ::close(fd);  // the map keeps the file open
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

void MappedFile::release(size_t offset, size_t size) const {
  if (data_ == nullptr || offset >= size_) return;
  size = std::min(size, size_ - offset);
  // Only whole pages inside the range: a page shared with the next variable is still needed.
  const size_t page = page_size();
  // With 4096-byte pages, offset 5000 and size 10000 give begin 8192 and end 12288, so one page
  // goes; a range that covers no whole page releases nothing.
  const size_t begin = (offset + page - 1) / page * page;
  const size_t end = (offset + size) / page * page;
  if (end > begin) ::madvise(const_cast<uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

Buffer::Buffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (bytes >= HUGE_PAGE_BYTES) {
    // Anonymous maps come zeroed and page-aligned; untouched pages cost no memory.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    data_ = p;
    mapped_ = true;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128.
    void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    data_ = p;
  }
}

Buffer::~Buffer() {
  if (data_ == nullptr) return;
  if (mapped_)
    ::munmap(data_, size_);
  else
    std::free(data_);
}

void Buffer::discard() {
  if (data_ == nullptr) return;
  // Private anonymous pages read as zero after MADV_DONTNEED; a heap block is cleared by hand and
  // keeps its memory.
  if (mapped_)
    ::madvise(data_, size_, MADV_DONTNEED);
  else
    std::memset(data_, 0, size_);
}

}  // namespace tarnwick::speech::platform
