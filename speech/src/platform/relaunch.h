// Running this program again from its start, for settings that are read only when a library
// loads (before main()). One file per platform.
#pragma once

#include <initializer_list>

namespace tarnwick::speech::platform {

// Replaces this process by a fresh run of the same executable (same process id, arguments and
// environment) with name=value added to the environment, unless `name` or any of `unless` is
// set already: the user's own choice, or the run that this call started. Returns when it did
// not run the program again (already set, or the exec failed).
void relaunch_with(const char* name, const char* value, std::initializer_list<const char*> unless, char** argv);

}  // namespace tarnwick::speech::platform
