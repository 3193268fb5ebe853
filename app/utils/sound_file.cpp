/*
 * Ties an open libsndfile handle to an object's lifetime, together with the format read on
 * opening.
 */
#include "app/utils/sound_file.h"

#include <stdexcept>

#include "app/platform/sound_files.h"

namespace tarnwick {

SoundFile::SoundFile(const std::filesystem::path& path, std::string_view failure) {
  const std::string what = std::string(failure) + " " + path.string() + ": ";
  file_ = platform::open_sound_file(path, &info_);
  if (!file_) throw std::runtime_error(what + sf_strerror(nullptr));
  if (info_.channels < 1 || info_.samplerate < 1) {
    // A throwing constructor never reaches the destructor, so the handle is closed here.
    sf_close(file_);
    throw std::runtime_error(what + "no channels or no rate");
  }
}

SoundFile::~SoundFile() { sf_close(file_); }

}  // namespace tarnwick
