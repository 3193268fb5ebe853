#include "app/utils/text.h"

#include <cstdio>

namespace tarnwick {

namespace {

// Decodes the character at text[pos]; returns its code point, or -1 when the bytes there are
// not a valid UTF-8 sequence.
long _code_point_at(std::string_view text, size_t pos, size_t len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 1:
      return b(0) < 0x80 ? b(0) : -1;
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return (long(b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
  return -1;
}

bool _is_space(long cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  if (cp < 0x80) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

size_t utf8_char_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t len = 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    len = 4;
  if (len == 1 || pos + len > text.size()) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  return len;
}

std::string_view strip_whitespace(std::string_view text) {
  // Leading: walk forward character by character.
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = utf8_char_length(text, begin);
    if (!_is_space(_code_point_at(text, begin, len))) break;
    begin += len;
  }
  // Trailing: find the end of the last non-space character by walking forward once more, so
  // multi-byte characters are never split.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    const size_t len = utf8_char_length(text, pos);
    if (!_is_space(_code_point_at(text, pos, len))) end = pos + len;
    pos += len;
  }
  return text.substr(begin, end - begin);
}

std::string format_fixed(double value, int decimals) {
  char buf[400];  // room for the largest double in %f form
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace tarnwick
