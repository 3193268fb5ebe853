// Small UTF-8 text helpers shared by the caption and profanity code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// `text` without its leading and trailing white space. White space is what a Unicode-aware
// strip removes: ASCII space and controls \t \n \v \f \r \x1c-\x1f, and U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The result views `text`.
std::string_view strip_whitespace(std::string_view text);

// Length in bytes of the UTF-8 character starting at text[pos] (1 for a byte that does not
// start a valid sequence, so malformed text still advances one byte at a time).
// Precondition: pos < text.size().
size_t utf8_char_length(std::string_view text, size_t pos);

// `value` in fixed-point notation with exactly `decimals` decimals, correctly rounded from the
// exact binary value (12.5 with 3 gives "12.500"), as media tool arguments want it.
std::string format_fixed(double value, int decimals);

}  // namespace tarnwick
