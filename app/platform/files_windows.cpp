#include "app/platform/files.h"

// Paths reach the system as UTF-16 (path::c_str() is wide here): a data folder under
// C:\Users\Zoë Ångström\ must never pass through the ANSI code page. A replace is one
// MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH), which returns once the move is on the disk, so
// no folder needs syncing as on POSIX.
//
// Windows refuses to replace a file that another program holds open without FILE_SHARE_DELETE
// (a browser still downloading a clip, a player, a virus scanner having a look). The old file
// then stays whole and the new one stays under its partial name, nothing is lost; the move is
// retried for a while, since such holds are often short, and then fails saying the file is busy.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "app/platform/file_handle.h"
#include "app/platform/windows_error.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// Waits between attempts: about two seconds in all.
constexpr int RETRY_WAITS_MS[] = {10, 20, 50, 100, 200, 400, 500, 700};

// A HANDLE this file opens, closed on every way out (file_handle.h).
FileHandle _held(HANDLE h) { return FileHandle(reinterpret_cast<std::intptr_t>(h)); }
HANDLE _h(const FileHandle& f) { return reinterpret_cast<HANDLE>(f.native()); }

// Whether `path` is open anywhere: a replace is refused while it is, even when the holder lets
// it be deleted (unless the system renames the POSIX way).
bool _open_elsewhere(const fs::path& path) {
  const FileHandle probe =
      _held(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Whether a failed move was refused because `to` is held open. Access denied is also what a
// read-only folder says, which no wait cures and which calls for another message.
bool _held_elsewhere(DWORD err, const fs::path& to) {
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_USER_MAPPED_FILE) return true;
  return err == ERROR_ACCESS_DENIED && _open_elsewhere(to);
}

}  // namespace

std::optional<FileFailure> write_durably(const fs::path& file, std::string_view content) {
  using Step = FileFailure::Step;
  FileHandle f = _held(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return FileFailure{Step::OPEN, windows_error_code(GetLastError())};
  if (const std::error_code w = f.write_all(content.data(), content.size())) return FileFailure{Step::WRITE, w};
  if (!FlushFileBuffers(_h(f))) return FileFailure{Step::SYNC, windows_error_code(GetLastError())};
  if (const std::error_code c = f.close()) return FileFailure{Step::CLOSE, c};
  return std::nullopt;
}

std::optional<FileFailure> sync_file(const fs::path& file) {
  // Flushing needs write access; others may go on reading.
  const FileHandle f = _held(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return FileFailure{FileFailure::Step::OPEN, windows_error_code(GetLastError())};
  if (!FlushFileBuffers(_h(f)))
    return FileFailure{FileFailure::Step::SYNC, windows_error_code(GetLastError())};
  return std::nullopt;
}

namespace {

// Replaces `to` the POSIX way (Windows 10 1709 and later, NTFS): allowed while others hold
// `to` open, as long as they let it be deleted (this program's own downloads do), and they go
// on reading the old file. False where the system does not offer it.
bool _replace_while_held(const fs::path& from, const fs::path& to) {
  // FILE_RENAME_INFO with its Flags member, which older SDK settings leave out.
  struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;
    WCHAR file_name[1];
  };
  constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const FileHandle source = _held(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return false;
  const std::wstring& name = to.native();
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->file_name_length = static_cast<DWORD>(bytes);
  std::memcpy(info->file_name, name.data(), bytes);
  return SetFileInformationByHandle(_h(source), FILE_RENAME_INFO_EX, info, static_cast<DWORD>(buf.size()));
}

}  // namespace

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  for (size_t attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
    const DWORD err = GetLastError();
    if (!_held_elsewhere(err, to)) return windows_error_code(err);
    if (_replace_while_held(from, to)) return {};
    if (attempt == std::size(RETRY_WAITS_MS)) return std::make_error_code(std::errc::device_or_resource_busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_WAITS_MS[attempt]));
  }
}

}  // namespace tarnwick::platform
