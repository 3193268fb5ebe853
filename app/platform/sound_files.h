// Opening a sound file with libsndfile by path, one file per platform (sound_files_posix.cpp,
// sound_files_windows.cpp): Windows needs the wide-character entry point for names beyond ASCII.
#pragma once

#include <sndfile.h>

#include <filesystem>

namespace tarnwick::platform {

// sf_open(path, SFM_READ, info): nullptr on failure, with sf_strerror(nullptr) saying why.
SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info);

}  // namespace tarnwick::platform
