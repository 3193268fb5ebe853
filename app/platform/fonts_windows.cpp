#include "app/platform/fonts.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace tarnwick::platform {

// ffmpeg's caption renderer finds fonts through DirectWrite here, which knows no aliases: the
// name must be a face the system has. Windows installs Arial Black as ariblk.ttf.
bool arial_black_reachable() {
  static const bool found = [] {
    std::wstring dir(MAX_PATH, L'\0');
    const UINT n = GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0 || n >= dir.size()) return false;
    dir.resize(n);
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(dir) / L"Fonts" / L"ariblk.ttf", ec);
  }();
  return found;
}

}  // namespace tarnwick::platform
