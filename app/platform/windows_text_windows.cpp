/*
 * Converts between UTF-8 and UTF-16 with two Windows calls each way: the first measures, the
 * second fills a string of that size. widen refuses bad input, while narrow returns an empty
 * string when it cannot convert.
 */
#include "app/platform/windows_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace tarnwick::platform {

std::wstring widen(std::string_view utf8, const std::string& what) {
  // The API treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const auto fail = [&] { return std::system_error(EILSEQ, std::generic_category(), what); };
  if (utf8.size() > INT_MAX) throw fail();
  const int size = static_cast<int>(utf8.size());
  // The explicit length means no terminator is counted.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) throw fail();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace tarnwick::platform
