#include "app/utils/json_text.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "app/utils/json_compact.h"

namespace tarnwick {

namespace {

void _write(const nlohmann::ordered_json& v, int indent, int depth, std::string& out) {
  const auto newline = [&](int level) {
    if (indent < 0) return;  // compact
    out += '\n';
    out.append(size_t(indent) * size_t(level), ' ');
  };
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        _write(item, indent, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += nlohmann::ordered_json(key).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace);
        out += indent < 0 ? ":" : ": ";
        _write(item, indent, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::number_float:
      out += shortest_number_text(v.get<double>());
      return;
    default:  // strings, integers, booleans, null
      out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string shortest_number_text(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold a non-finite number");
  std::string out;
  append_json_number(out, value);  // the one writer of numbers, answers' and files' alike
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  _write(value, indent, 0, out);
  return out;
}

}  // namespace tarnwick
