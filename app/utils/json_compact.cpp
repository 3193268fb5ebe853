/*
 * Serialises a JSON document to text without whitespace by walking it recursively and appending to
 * one string. _write picks the form for each value's type and hands strings, floating-point and
 * signed numbers to the append functions, which can also be called on their own. Those append to
 * what the string already holds, so the caller places separators and brackets.
 */
#include "app/utils/json_compact.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

void _write(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        _write(out, it.value());
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        _write(out, item);
      }
      out += ']';
      return;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::number_float: append_json_number(out, v.get<double>()); return;
    case T::number_integer: append_json_integer(out, v.get<long long>()); return;
    // Unsigned values have their own case because those above the long long maximum would not
    // survive append_json_integer.
    case T::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    default: out += "null"; return;  // null, discarded, binary
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Plain runs are copied in one piece; byte-wise appends cost a call each.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      // Stops at whatever may need care: control characters, the two characters JSON must escape,
      // and multi-byte sequences.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Advances a single byte, so decoding resumes right after the bad one and the loop always
        // makes progress.
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0x0F]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out += '"';
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, fixed notation for decimal exponents -4..15 (as Python's
  // repr writes them), without temporaries: this runs for every number of every answer.
  char sci[40];
  // Scientific form gives digits and exponent separately, to be laid out again below: 146.5
  // arrives as 1.465e+02, so digits become 1465 and the exponent 2.
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  const char* p = sci;
  char buf[64];
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  // A double's shortest round-trip form has at most 17 significant digits, so they fit.
  char digits[24];
  size_t n = 0;
  for (; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  if (exponent < -4 || exponent >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (size_t i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int mag = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 1e16 is written 1e+16 and 0.00001 as 1e-05.
    if (mag < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, mag).ptr;
  } else if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    // The point moves left past the digits: 0.00012 has digits 12 and exponent -4, so three zeros
    // follow "0." before them.
    for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
    for (size_t i = 0; i < n; ++i) *o++ = digits[i];
  } else {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    // Zeros fill integer places beyond the digits: 1200 has digits 12 and int_len 4, giving 1200
    // and then ".0", which keeps it visibly a floating-point number.
    for (size_t i = 0; i < int_len; ++i) *o++ = i < n ? digits[i] : '0';
    *o++ = '.';
    if (n <= int_len) {
      *o++ = '0';
    } else {
      for (size_t i = int_len; i < n; ++i) *o++ = digits[i];
    }
  }
  out.append(buf, o);
}

void append_json_integer(std::string& out, long long value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  _write(out, value);
  return out;
}

}  // namespace tarnwick
