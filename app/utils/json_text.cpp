/*
 * Turns nlohmann documents into JSON text, compact or indented, in UTF-8 or ASCII only, and lets
 * JsonObjectWriter build an object member by member without a document. _write and
 * _write_container call each other down the tree, passing the layout and the current depth, and
 * append to one output string. The writer uses the same append functions for its values, and its
 * key method supplies the commas between members.
 */
#include "app/utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// \uXXXX in lower-case hex, as nlohmann's ensure_ascii writes it.
void _append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                       HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(esc, sizeof esc);
}

void _append_code_point_escape(std::string& out, char32_t cp) {
  if (cp < 0x10000) {
    _append_u_escape(out, cp);
  } else {
    cp -= 0x10000;
    _append_u_escape(out, 0xD800 + (cp >> 10));
    _append_u_escape(out, 0xDC00 + (cp & 0x3FF));
  }
}

// Declared ahead because _write_container and _write call each other.
template <class Json>
void _write(std::string& out, const Json& v, const JsonLayout& layout, int depth);

// An object's or array's elements between its brackets, one a line when indented; "{}" and
// "[]" when empty, as nlohmann's dump writes them.
template <class Json>
void _write_container(std::string& out, const Json& v, const JsonLayout& layout, int depth) {
  const bool object = v.is_object();
  const auto newline = [&](int level) {
    // A negative indent means one line with no spaces; an indent of 0 still breaks lines but adds
    // no spaces.
    if (layout.indent < 0) return;
    out += '\n';
    out.append(size_t(layout.indent) * size_t(level), ' ');
  };
  out += object ? '{' : '[';
  if (!v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ',';
      newline(depth + 1);
      // Only objects have keys; asking an array iterator for its key would throw.
      if (object) {
        append_json_string(out, it.key(), layout.ascii_only);
        out += layout.indent < 0 ? ":" : ": ";
      }
      _write(out, it.value(), layout, depth + 1);
    }
    // The closing bracket returns to the container's own level, one less than its elements.
    newline(depth);
  }
  out += object ? '}' : ']';
}

template <class Json>
void _write(std::string& out, const Json& v, const JsonLayout& layout, int depth) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::object:
    case T::array:
      _write_container(out, v, layout, depth);
      return;
    case T::string:
      append_json_string(out, v.template get_ref<const std::string&>(), layout.ascii_only);
      return;
    case T::number_float: append_json_number(out, v.template get<double>()); return;
    case T::number_integer: append_json_integer(out, v.template get<long long>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<unsigned long long>()); return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    default: out += "null"; return;  // null, discarded, binary
  }
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value, JsonLayout layout) {
  std::string out;
  _write(out, value, layout, 0);
  return out;
}

std::string to_json_text(const nlohmann::json& value, JsonLayout layout) {
  std::string out;
  _write(out, value, layout, 0);
  return out;
}

std::string shortest_number_text(double value) {
  // Stricter than append_json_number, which would write null: a caller asking for a number's text
  // gets an exception instead.
  if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold a non-finite number");
  std::string out;
  append_json_number(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Plain runs are copied in one piece; byte-wise appends cost a call each.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      // DEL (0x7F) also ends a run, unlike other plain ASCII, because its form depends on
      // ascii_only and is settled below.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F && !ascii_only) {  // nlohmann escapes DEL only for ASCII-only text
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        if (ascii_only)
          _append_u_escape(out, 0xFFFD);
        else
          out += "\xEF\xBF\xBD";  // U+FFFD
        // One replacement stands for the whole stretch that utf8_replaced_length measures, so this
        // must advance by that length and not by one byte.
        i += utf8_replaced_length(text, i);
      } else {
        if (ascii_only) {
          // Decoding works on a copy of the position, so i moves only by n below.
          size_t next = i;
          _append_code_point_escape(out, utf8_next_code_point(text, next));
        } else {
          out.append(text.data() + i, n);
        }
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
      default: _append_u_escape(out, c);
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
  // The number is first split into digits and a decimal exponent: 12.5 arrives as 1.25e+01,
  // leaving digits 125 and exponent 1. Zero arrives as 0e+00 and ends as 0.0.
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  const char* p = sci;
  char buf[64];
  char* o = buf;
  // The sign is copied first, so the layouts below deal with the magnitude alone; negative zero
  // keeps its sign and becomes -0.0.
  if (*p == '-') *o++ = *p++;
  char digits[24];
  size_t n = 0;
  for (; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  // The limits decide the notation: 1e15 is written out as 1000000000000000.0, while 1e16 stays
  // 1e+16; 0.0001 is fixed, 0.00001 becomes 1e-05.
  if (exponent < -4 || exponent >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (size_t i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, mag).ptr;
  } else if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    // One zero fewer than the exponent's size, since the first digit takes the last of those
    // places: 0.05 has exponent -2 and gets one zero after the point.
    for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
    for (size_t i = 0; i < n; ++i) *o++ = digits[i];
  } else {
    // The exponent counts the digits after the first that precede the point: 12.5 has exponent 1,
    // so 12 goes before it and 5 after.
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < int_len; ++i) *o++ = i < n ? digits[i] : '0';
    *o++ = '.';
    // With no digits left for the fraction a 0 is added, so 12 reads 12.0 and not like an integer.
    if (n <= int_len) {
      *o++ = '0';
    } else {
      for (size_t i = int_len; i < n; ++i) *o++ = digits[i];
    }
  }
  out.append(buf, o);
}

void append_json_integer(std::string& out, long long value) {
  // The longest long long takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Writes the key and then the value, and returns the writer so calls can be chained; the other
// member methods follow the same pattern.
JsonObjectWriter& JsonObjectWriter::text(const char* name, std::string_view v) {
  key(name);
  append_json_string(out_, v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::text_or_null(const char* name,
                                                const std::optional<std::string>& v) {
  // An absent value still writes its member, as null, so a reader finds the same keys either way.
  return v ? text(name, *v) : raw(name, "null");
}

JsonObjectWriter& JsonObjectWriter::number(const char* name, double v) {
  key(name);
  append_json_number(out_, v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::number_or_null(const char* name,
                                                  const std::optional<double>& v) {
  return v ? number(name, *v) : raw(name, "null");
}

JsonObjectWriter& JsonObjectWriter::integer(const char* name, long long v) {
  key(name);
  append_json_integer(out_, v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer_or_null(const char* name,
                                                   const std::optional<long long>& v) {
  return v ? integer(name, *v) : raw(name, "null");
}

JsonObjectWriter& JsonObjectWriter::boolean(const char* name, bool v) {
  return raw(name, v ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::boolean_or_null(const char* name,
                                                   const std::optional<bool>& v) {
  return v ? boolean(name, *v) : raw(name, "null");
}

// The text goes in unchecked and unescaped, so it must be one complete JSON value, such as null or
// an already serialised object.
JsonObjectWriter& JsonObjectWriter::raw(const char* name, std::string_view json_text) {
  key(name);
  out_.append(json_text);
  return *this;
}

// Must be followed by exactly one value. The first key goes without a comma and clears first_, so
// later ones get theirs in front. The name is copied unescaped and therefore must not contain
// quotes, backslashes or control characters.
void JsonObjectWriter::key(const char* name) {
  out_.append(first_ ? "\"" : ",\"");
  first_ = false;
  out_.append(name);
  out_.append("\":");
}

}  // namespace tarnwick
