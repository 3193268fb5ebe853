#include "platform/memory.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <system_error>

#include "speech/whisper.h"

namespace tarnwick::speech::platform {

namespace {

// Buffers from this size on get pages of their own, as on Linux (there for huge pages).
constexpr size_t OWN_PAGES_BYTES = size_t{2} << 20;

size_t page_size() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

std::string _name(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

[[noreturn]] void _fail(const char* what, const std::filesystem::path& path, DWORD err) {
  throw ModelError(std::string(what) + " " + _name(path) + ": " + std::system_category().message(static_cast<int>(err)));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
  // Others may read the file meanwhile, not change it: the weights are read from the map.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) _fail("cannot open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) _fail("cannot open", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    throw ModelError("cannot open " + _name(path) + ": not a regular file");
  size_ = (static_cast<size_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size_ == 0) return;  // a mapping of nothing is refused; there is nothing to read
  Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping.get() == nullptr) _fail("cannot map", path, GetLastError());
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) _fail("cannot map", path, GetLastError());
  data_ = static_cast<const uint8_t*>(view);
  // The view keeps the file and the mapping open.
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

void MappedFile::release(size_t offset, size_t size) const {
  if (data_ == nullptr || offset >= size_) return;
  size = std::min(size, size_ - offset);
  const size_t page = page_size();
  const size_t begin = (offset + page - 1) / page * page;
  const size_t end = (offset + size) / page * page;
  // Unlocking pages that are not locked takes them out of the working set (documented for
  // VirtualUnlock); they stay in the file cache, and reading them again faults them back in.
  if (end > begin) VirtualUnlock(const_cast<uint8_t*>(data_) + begin, end - begin);
}

Buffer::Buffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (bytes >= OWN_PAGES_BYTES) {
    // Committed pages come zeroed and cost no memory until touched. No large pages: they need
    // a privilege that ordinary users do not hold.
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    mapped_ = true;
  } else {
    // The Windows C runtime has no aligned_alloc.
    void* p = _aligned_malloc((bytes + 63) / 64 * 64, 64);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    data_ = p;
  }
}

Buffer::~Buffer() {
  if (data_ == nullptr) return;
  if (mapped_)
    VirtualFree(data_, 0, MEM_RELEASE);
  else
    _aligned_free(data_);
}

void Buffer::discard() {
  if (data_ == nullptr) return;
  if (mapped_) {
    // Decommitted and committed again: the pages leave the process and come back as zeros.
    VirtualFree(data_, size_, MEM_DECOMMIT);
    if (VirtualAlloc(data_, size_, MEM_COMMIT, PAGE_READWRITE) == nullptr) throw std::bad_alloc();
  } else {
    std::memset(data_, 0, size_);
  }
}

}  // namespace tarnwick::speech::platform
