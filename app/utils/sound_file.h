// A WAV (or any file libsndfile reads) open for reading, closed on every way out. The audio
// stage writes 16 kHz mono WAV; loudness, the trim strip's levels and both speech engines read
// it through this.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

class SoundFile {
 public:
  // Opens `path`. Throws std::runtime_error "<failure> <path>: <libsndfile's reason>" when it
  // cannot be opened, and "<failure> <path>: no channels or no rate" for a file without either,
  // so that no reader divides by them.
  explicit SoundFile(const std::filesystem::path& path, std::string_view failure = "cannot open");
  ~SoundFile();
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  SNDFILE* get() const { return file_; }
  const SF_INFO& info() const { return info_; }
  // libsndfile's text for the last error on this file.
  std::string error_text() const { return sf_strerror(file_); }

 private:
  SNDFILE* file_ = nullptr;
  SF_INFO info_{};
};

}  // namespace tarnwick
