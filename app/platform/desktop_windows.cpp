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

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

std::wstring _wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::system_error _last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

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
  if (!SetCurrentDirectoryW(dir.c_str())) throw _last_error("cannot change to " + dir.string());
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
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void log_fatal_faults() { SetUnhandledExceptionFilter(_on_fatal_fault); }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool open_in_browser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", _wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return true;
  std::fprintf(stderr, "WARNING:  cannot open %s in a browser (error %ld)\n", url.c_str(),
               static_cast<long>(result));
  return false;
}

}  // namespace tarnwick::platform
