/*
 * Hands the path's native narrow string straight to libsndfile's sf_open.
 */
#include "app/platform/sound_files.h"

namespace tarnwick::platform {

SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info) {
  return sf_open(path.c_str(), SFM_READ, info);
}

}  // namespace tarnwick::platform
