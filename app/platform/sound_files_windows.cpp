// sndfile.h declares the wide-character open only when asked to, after <windows.h>.
#include <windows.h>
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1

#include "app/platform/sound_files.h"

namespace tarnwick::platform {

SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info) {
  return sf_wchar_open(path.c_str(), SFM_READ, info);
}

}  // namespace tarnwick::platform
