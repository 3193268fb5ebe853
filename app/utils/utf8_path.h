// Paths from and to our text, which is UTF-8 everywhere. A std::filesystem::path made from a
// std::string reads it in the system's narrow encoding, which on Windows is the ANSI code page:
// "C:\Users\Zoë\..." from a setting or the store would name another folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tarnwick
