#include "app/platform/fonts.h"

namespace tarnwick::platform {

// ffmpeg's caption renderer finds fonts through fontconfig here, and assets/fonts.conf makes
// "Arial Black" an alias of the heavy face, found in the system's fonts or in assets/fonts.
bool arial_black_reachable() { return true; }

}  // namespace tarnwick::platform
