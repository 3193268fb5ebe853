/*
 * Reads and extends the C library's environment, handing out copies, so that a later change to the
 * environment cannot alter a value already returned.
 */
#include "app/platform/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarnwick::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    // Splits at the first '=': "A=b=c" gives the name "A" and the value "b=c".
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    out.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

void set_environment_default(const char* name, const char* value) {
  ::setenv(name, value, /*overwrite=*/0);
}

}  // namespace tarnwick::platform
