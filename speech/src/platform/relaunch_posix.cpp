#include <stdlib.h>
#include <unistd.h>

#include "platform/relaunch.h"

namespace tarnwick::speech::platform {

void relaunch_with(const char* name, const char* value, std::initializer_list<const char*> unless, char** argv) {
  if (argv == nullptr || argv[0] == nullptr || getenv(name) != nullptr) return;
  for (const char* other : unless)
    if (getenv(other) != nullptr) return;
  if (setenv(name, value, 1) != 0) return;
  execv("/proc/self/exe", argv);  // the executable itself, whatever the working directory is now
  execvp(argv[0], argv);
  unsetenv(name);  // both failed: this run goes on as it was
}

}  // namespace tarnwick::speech::platform
