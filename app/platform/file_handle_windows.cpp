/*
 * Opens, reads, writes and describes files through Win32 handles. The opening functions wrap a
 * HANDLE in a FileHandle, whose destructor closes it, so an early return leaks nothing.
 * open_beneath checks the resolved location of a handle it already holds and returns that same
 * handle, so a link changed afterwards cannot swap the file. narrow_path stands apart: it turns a
 * wide path into a narrow string for a library that opens files by one.
 */
#include "app/platform/file_handle.h"

// Every open shares reading, writing and deleting: a clip being downloaded must not stop its
// re-render from replacing it (the open copy stays whole until closed), nor a delete.

#include <windows.h>

#include <algorithm>
#include <string>

#include "app/platform/windows_error.h"
#include "app/platform/windows_text.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE _h(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t _native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

std::error_code _last() { return windows_error_code(GetLastError()); }

// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too (whose info then says so).
HANDLE _open(const fs::path& p, DWORD access) {
  return CreateFileW(p.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Where the handle's file really is, every link resolved; empty when the system cannot say
// (a device, for example).
std::wstring _final_path(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A buffer too small gives back the size needed, terminator included; a large enough one gives
    // the length without it. So n below the buffer size means the path is complete, and otherwise
    // the loop grows to n and asks again.
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(n);
  }
}

// The TRUE argument ignores case, so C:\Clips and c:\clips count as the same folder.
bool _same_text(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

FileHandle::~FileHandle() {
  if (h_ != INVALID) CloseHandle(_h(h_));
}

std::size_t FileHandle::read_at(std::uint64_t offset, char* buf, std::size_t n, std::error_code& ec) const {
  ec.clear();
  // The OVERLAPPED carries the read position, split into 32-bit halves: offset 0x100000005 gives
  // OffsetHigh 1 and Offset 5.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // The count is a DWORD, so one call asks for at most 1 GiB; a caller wanting more must go on
  // from offset plus the bytes returned.
  if (!ReadFile(_h(h_), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &got, &at)) {
    const DWORD err = GetLastError();
    // Reading from the end of the file onwards fails with this code; it is reported as 0 bytes
    // with `ec` clear, not as an error.
    if (err == ERROR_HANDLE_EOF) return 0;
    ec = windows_error_code(err);
    return 0;
  }
  return got;
}

std::error_code FileHandle::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    // Each call is capped at 1 GiB, so 2.5 GiB takes at least three; pointer and count advance by
    // what was really written.
    if (!WriteFile(_h(h_), data, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &written, nullptr))
      return _last();
    data += written;
    n -= written;
  }
  return {};
}

std::optional<FileInfo> FileHandle::info() const {
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(_h(h_), &bhi)) return std::nullopt;
  FileInfo i;
  i.directory = (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A pipe or a device is not FILE_TYPE_DISK, so it comes out as neither directory nor regular.
  i.regular = !i.directory && GetFileType(_h(h_)) == FILE_TYPE_DISK;
  i.size = (std::uint64_t(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
  // 100 ns steps since 1601.
  const std::uint64_t ticks =
      (std::uint64_t(bhi.ftLastWriteTime.dwHighDateTime) << 32) | bhi.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t EPOCH_TICKS = 116444736000000000ULL;
  // The subtraction is unsigned and would wrap for earlier times, which therefore become 0. One
  // tick past EPOCH_TICKS gives 100.
  i.modified_ns = ticks > EPOCH_TICKS ? (ticks - EPOCH_TICKS) * 100 : 0;
  i.device = bhi.dwVolumeSerialNumber;
  // The index is unique only within one volume, so files must be compared by device and identity
  // together.
  i.identity = (std::uint64_t(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
  return i;
}

std::error_code FileHandle::close() {
  const HANDLE h = _h(h_);
  // Cleared before the handle is closed, so neither a second close() nor the destructor closes it
  // again, even if CloseHandle fails.
  h_ = INVALID;
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return _last();
  return {};
}

FileHandle open_for_reading(const fs::path& file, std::error_code& ec) {
  const HANDLE h = _open(file, GENERIC_READ);
  ec = h == INVALID_HANDLE_VALUE ? _last() : std::error_code();
  return FileHandle(_native(h));
}

FileHandle create_for_writing(const fs::path& file, std::error_code& ec) {
  // CREATE_ALWAYS empties an existing file at the open itself, and without FILE_SHARE_WRITE no
  // second writer gets in while this handle lives.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ec = h == INVALID_HANDLE_VALUE ? _last() : std::error_code();
  return FileHandle(_native(h));
}

FileHandle open_beneath(const fs::path& root, const std::string& relative) {
  // A drive, a stream ("clip.mp4:hidden") or a name from the root would leave `root`.
  if (relative.find_first_of(":\\") != std::string::npos || (!relative.empty() && relative[0] == '/'))
    return {};
  std::wstring rel;
  try {
    rel = widen(relative, "a file name");
  } catch (const std::system_error&) {
    return {};
  }
  const FileHandle root_dir(_native(_open(root, FILE_READ_ATTRIBUTES)));
  if (!root_dir) return {};
  const std::wstring real_root = _final_path(_h(root_dir.native()));
  FileHandle file(_native(_open(rel.empty() ? root : root / rel, GENERIC_READ)));
  if (!file || real_root.empty()) return {};
  // A device name (NUL, CON...) opens a device: not a file of the tree.
  const std::wstring real = _final_path(_h(file.native()));
  if (real.empty()) return {};
  const bool inside = _same_text(real, real_root) ||
                      (real.size() > real_root.size() &&
                       _same_text(std::wstring_view(real).substr(0, real_root.size()), real_root) &&
                       (real[real_root.size()] == L'\\' || real_root.back() == L'\\'));
  if (!inside) return {};
  return file;
}

std::optional<FileInfo> file_info(const fs::path& path) {
  const FileHandle f(_native(_open(path, FILE_READ_ATTRIBUTES)));
  // A missing file and one that cannot be opened both end as nullopt.
  if (!f) return std::nullopt;
  return f.info();
}

namespace {

bool _ascii(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0 && c < 0x80; });
}

}  // namespace

// Tries the full path, then its short (8.3) form, then the path relative to the current folder,
// and takes the first that is pure ASCII.
std::string narrow_path(const fs::path& path) {
  const std::wstring& full = path.native();
  if (_ascii(full)) return narrow(full);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetShortPathNameW(full.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) {
      buf.resize(n);
      // The short form can still hold other characters, for example where the volume keeps no
      // short names.
      if (_ascii(buf)) return narrow(buf);
      break;
    }
    buf.resize(n);
  }
  std::error_code ec;
  const fs::path relative = fs::relative(path, fs::current_path(ec), ec);
  // From the current folder D:\Zoë, D:\Zoë\out\a.mp4 becomes out\a.mp4. Such a result holds only
  // while the current folder stays the same.
  if (!ec && !relative.empty() && _ascii(relative.native()) && *relative.begin() != "..")
    return narrow(relative.native());
  return narrow(full);  // no plain name: the library will say it cannot open it
}

}  // namespace tarnwick::platform
