#include "platform/relaunch.h"

namespace tarnwick::speech::platform {

// The settings this serves are libgomp's; the Windows build chooses its OpenMP runtime (and
// how to configure it) with the port.
void relaunch_with(const char*, const char*, std::initializer_list<const char*>, char**) {}

}  // namespace tarnwick::speech::platform
