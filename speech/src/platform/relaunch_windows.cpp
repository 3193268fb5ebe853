#include "platform/relaunch.h"

namespace tarnwick::speech::platform {

// The settings this serves are libgomp's, which the Windows build does not run on: its team
// (team_windows.cpp) spins as briefly by itself.
void relaunch_with(const char*, const char*, std::initializer_list<const char*>, char**) {}

}  // namespace tarnwick::speech::platform
