// The one JSON writer: every answer the server sends and every file or request body it writes
// goes through here, so all of them agree on numbers, strings and layout.
//
// (1) Floating-point numbers take the shortest form that reads back to the same double, as
//     Python's repr writes it (12.0, 0.1, 146.8760485316255, 1e-05); nlohmann's own dump() is
//     not always shortest (146.87604853162549). Non-finite numbers, which JSON cannot hold, are
//     written as null, as nlohmann's dump() writes them.
// (2) Strings stay UTF-8; bytes that are not are replaced by U+FFFD, one per maximal subpart
//     (utf8_replaced_length), so a badly encoded file name never makes an answer fail.
// (3) Members keep the order of the value given: insertion order for ordered_json, sorted for
//     json. The layout is nlohmann's dump(indent): compact for a negative indent.
// Thread-safe: nothing is shared between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

// How a text is laid out; the defaults are an answer's compact UTF-8.
struct JsonLayout {
  int indent = -1;          // spaces per level; negative: no white space at all
  bool ascii_only = false;  // every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
};

// `value` as JSON text, no trailing newline.
std::string to_json_text(const nlohmann::ordered_json& value, JsonLayout layout);
std::string to_json_text(const nlohmann::json& value, JsonLayout layout);

// The indented form of the files this system stores (`indent` spaces; negative for compact).
inline std::string to_json_text(const nlohmann::ordered_json& value, int indent = 2) {
  return to_json_text(value, JsonLayout{indent, false});
}

// The compact form of answers and request bodies.
template <class Json>
std::string to_compact_json(const Json& value) {
  return to_json_text(value, JsonLayout{});
}

// The shortest decimal text that reads back as `value` (see (1)), for messages as well.
// Throws std::invalid_argument for NaN and infinities.
std::string shortest_number_text(double value);

// The pieces, appended to `out`: for text written straight from records, without building a
// JSON value first (a job page asks again every second or two for as long as it is open).
void append_json_string(std::string& out, std::string_view text, bool ascii_only = false);
void append_json_number(std::string& out, double value);
void append_json_integer(std::string& out, long long value);

// One compact JSON object written into `out`, member by member, in the order called:
//   JsonObjectWriter w(out); w.text("id", id).number("start", 1.5); w.close();
// `key` then a value written by the caller's own append_* serves the members the methods miss.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  JsonObjectWriter& text(const char* name, std::string_view v);
  JsonObjectWriter& number(const char* name, double v);
  JsonObjectWriter& integer(const char* name, long long v);
  JsonObjectWriter& boolean(const char* name, bool v);
  // The value, or null when there is none.
  JsonObjectWriter& text_or_null(const char* name, const std::optional<std::string>& v);
  JsonObjectWriter& number_or_null(const char* name, const std::optional<double>& v);
  JsonObjectWriter& integer_or_null(const char* name, const std::optional<long long>& v);
  JsonObjectWriter& boolean_or_null(const char* name, const std::optional<bool>& v);
  // `json_text` as written already (an array made by another writer, say).
  JsonObjectWriter& raw(const char* name, std::string_view json_text);
  // The member's name; the caller appends its value to out() right after.
  void key(const char* name);
  void close() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace tarnwick
