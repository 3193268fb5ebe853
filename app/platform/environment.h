// The process's environment as UTF-8 text, one file per platform (environment_posix.cpp,
// environment_windows.cpp): on Windows the narrow getenv speaks the ANSI code page, and a
// LOCALAPPDATA under C:\Users\Zoë Ångström\ would come back changed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::platform {

// The value of `name`; nullopt when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Every variable as (name, value).
std::vector<std::pair<std::string, std::string>> environment();

// Sets the environment variable `name` to `value` unless it is set already.
void set_environment_default(const char* name, const char* value);

}  // namespace tarnwick::platform
