#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

// A malformed byte is never white space, even when its value is that of U+0085 or U+00A0.
bool is_space_at(std::string_view text, size_t pos, size_t& len) {
  len = utf8_char_length(text, pos);
  if (utf8_sequence_length(text, pos) == 0) return false;
  size_t next = pos;
  const char32_t cp = utf8_next_code_point(text, next);
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  if (cp < 0x80) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The lead byte's sequence length and the range its second byte must lie in; 0 for a byte that
// cannot start a sequence. The second byte's range is what rules out overlong forms, surrogates
// and code points past U+10FFFF.
size_t _lead(unsigned char c, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

// How many bytes from text[pos] agree with the sequence its lead byte announces (at least 1),
// and in `len` the length it announces (0: no sequence starts with that byte).
size_t _agreeing_prefix(std::string_view text, size_t pos, size_t& len) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    len = 1;
    return 1;
  }
  unsigned char lo, hi;
  len = _lead(c, lo, hi);
  size_t k = 1;
  for (; k < len && pos + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t pos) {
  size_t len = 0;
  return _agreeing_prefix(text, pos, len) == len ? len : 0;
}

size_t utf8_replaced_length(std::string_view text, size_t pos) {
  size_t len = 0;
  return _agreeing_prefix(text, pos, len);
}

size_t utf8_char_length(std::string_view text, size_t pos) {
  const size_t len = utf8_sequence_length(text, pos);
  return len == 0 ? 1 : len;
}

char32_t utf8_next_code_point(std::string_view text, size_t& pos) {
  const auto b = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  const size_t len = utf8_sequence_length(text, pos);
  char32_t cp = b(0);
  if (len == 2) cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3) cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (len == 4)
    cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  pos += len == 0 ? 1 : len;
  return cp;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += utf8_replaced_length(text, i);  // the JSON writer's rule, so both replace alike
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view strip_whitespace(std::string_view text) {
  size_t len = 0;
  size_t begin = 0;
  while (begin < text.size() && is_space_at(text, begin, len)) begin += len;
  // Trailing: find the end of the last non-space character by walking forward once more, so
  // multi-byte characters are never split.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size(); pos += len)
    if (!is_space_at(text, pos, len)) end = pos + len;
  return text.substr(begin, end - begin);
}

}  // namespace tarnwick
