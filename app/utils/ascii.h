// ASCII letter case, for names and keys compared without case: header and method names,
// setting keys, file extensions, URL schemes, checksums. Not for what people write, which is
// UTF-8 and has other upper-case letters. Header-only, so the request framing that the fuzz
// target builds on its own can use it too.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// `c` with A-Z turned into a-z; every other byte, UTF-8 ones included, unchanged. Independent
// of the C locale.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z turned into a-z.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tarnwick
