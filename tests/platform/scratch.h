// What the platform tests share: a scratch folder and paths as UTF-8 text, on both platforms
// (they build without tests/support, which needs the whole program).
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace tarnwick::test {

// A path as our code's UTF-8 text (path::string() would use the ANSI code page on Windows).
inline std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A fresh folder in the system's temporary folder, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device seed;
    const auto tag = std::to_string(seed()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    path_ = std::filesystem::temp_directory_path() / ("tarnwick-platform-" + tag);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::test
