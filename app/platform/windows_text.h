// Text across the Windows API boundary: our strings are UTF-8, the system's wide calls take
// UTF-16. For the *_windows.cpp files of this folder only.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// Throws std::system_error (EILSEQ) naming `what` when `utf8` is not valid UTF-8: an argument or
// a name silently changed would reach the wrong file.
std::wstring widen(std::string_view utf8, const std::string& what);

// Unpaired surrogates (which Windows allows in names) become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace tarnwick::platform
