#include "app/utils/json_text.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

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
  // Shortest round-trip digits in scientific form, e.g. "-1.4687604853162549e+02" -> sign,
  // digits "14687604853162549", exponent 2.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const size_t e_pos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const std::string mag = std::to_string(std::abs(exponent));
    if (mag.size() < 2) out += '0';
    out += mag;
  } else if (exponent < 0) {
    out += "0." + std::string(size_t(-exponent - 1), '0') + digits;
  } else {
    const size_t int_len = size_t(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + '.' + digits.substr(int_len);
    }
  }
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  _write(value, indent, 0, out);
  return out;
}

}  // namespace tarnwick
