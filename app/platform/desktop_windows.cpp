#include "app/platform/desktop.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/platform/windows_error.h"
#include "app/platform/windows_text.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

LONG WINAPI _on_fatal_fault(EXCEPTION_POINTERS* info) {
  const auto* r = info->ExceptionRecord;
  std::fprintf(stderr, "Fatal exception 0x%08lX at %p\n", static_cast<unsigned long>(r->ExceptionCode),
               r->ExceptionAddress);
  std::fflush(stderr);
  return EXCEPTION_CONTINUE_SEARCH;  // the system ends the process as it would have
}

}  // namespace

fs::path program_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
    buf.resize(buf.size() * 2);  // long paths: the name was cut short
  }
}

void change_directory(const fs::path& dir) {
  if (!SetCurrentDirectoryW(dir.c_str())) throw windows_error(GetLastError(), "cannot change to " + dir.string());
}

void send_output_to(const fs::path& log) {
  // A program without a console has no standard handles at all; the C library's streams are
  // reopened on the file and the system's handles point at it, for children and crash lines.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!_wfreopen(log.c_str(), L"a", stdout) || _dup2(_fileno(stdout), 2) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot redirect output to " + log.string());
  if (_fileno(stderr) != 2 && !_wfreopen(log.c_str(), L"a", stderr))
    throw std::system_error(errno, std::generic_category(),
                            "cannot redirect output to " + log.string());
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  // The C runtime here buffers "line-buffered" streams fully: unbuffered, every line is in the
  // log at once (the access log writes its lines in batches).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void log_fatal_faults() { SetUnhandledExceptionFilter(_on_fatal_fault); }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool open_in_browser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url, "a web address").c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return true;
  std::fprintf(stderr, "WARNING:  cannot open %s in a browser (error %ld)\n", url.c_str(),
               static_cast<long>(result));
  return false;
}

}  // namespace tarnwick::platform
