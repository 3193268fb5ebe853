// UTF-8 text: well-formed sequences, decoding, repair and white space. Every module that looks
// inside text goes through these, so all of them agree on what a malformed byte is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0 when the bytes there
// are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
// Precondition: pos < text.size().
size_t utf8_sequence_length(std::string_view text, size_t pos);

// Where text[pos] does not start a well-formed sequence: how many bytes one U+FFFD stands for,
// by the Unicode "maximal subpart" practice. A sequence cut short (a lead byte and the
// continuation bytes it allows, then the end or a byte it does not) is one replacement; a byte
// that no well-formed sequence starts with (a stray continuation, C0, C1, F5-FF), or a lead whose
// next byte is out of its range (the surrogates ED A0-BF, overlong E0 80-9F), is one by itself.
// Returns the sequence's length where it is well-formed. Precondition: pos < text.size().
size_t utf8_replaced_length(std::string_view text, size_t pos);

// Length in bytes of the UTF-8 character starting at text[pos] (1 for a byte that does not
// start a valid sequence, so malformed text still advances one byte at a time).
// Precondition: pos < text.size().
size_t utf8_char_length(std::string_view text, size_t pos);

// Decodes the character starting at text[pos] and moves pos past it; a byte that does not start
// a valid sequence reads as its own value. Precondition: pos < text.size().
char32_t utf8_next_code_point(std::string_view text, size_t& pos);

// `text` with every ill-formed part replaced by U+FFFD, one per maximal subpart (as
// utf8_replaced_length counts them, and as the JSON writer replaces them).
std::string valid_utf8(std::string_view text);

// `text` without its leading and trailing white space. White space is what a Unicode-aware
// strip removes: ASCII space and controls \t \n \v \f \r \x1c-\x1f, and U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The result views `text`.
std::string_view strip_whitespace(std::string_view text);

}  // namespace tarnwick
