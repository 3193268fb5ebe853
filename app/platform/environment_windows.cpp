/*
 * Reads the wide-character environment of the process and converts it to UTF-8. Setting a default
 * first asks environment_variable, so a variable that is set but empty counts as set and is kept.
 */
#include "app/platform/environment.h"

#include <windows.h>

#include <cwchar>

#include "app/platform/windows_text.h"

namespace tarnwick::platform {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wname = widen(name, "a variable name");
  std::wstring buf(256, L'\0');
  for (;;) {
    // A result of 0 means either unset or empty, and an empty value need not reset the last error,
    // so a stale code could be mistaken for "not found".
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    // When the buffer is too small, `n` counts the closing null: a 300-character value returns
    // 301, and the next call returns 300, which is below 301 and ends the loop.
    buf.resize(n);
  }
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Names such as "=C:" (the current folder of each drive) start with '='.
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

void set_environment_default(const char* name, const char* value) {
  if (environment_variable(name)) return;
  const std::wstring wname = widen(name, "a variable name");
  const std::wstring wvalue = widen(value, "a variable value");
  // The C runtime's copy too: getenv and the libraries reading it (OpenMP's runtime) see it.
  _wputenv_s(wname.c_str(), wvalue.c_str());
}

}  // namespace tarnwick::platform
