// Compact JSON text for HTTP answers, written straight into a string.
//
// Numbers follow the same rule as the files the system writes (shortest_number_text: 12.0,
// 0.1, 146.8760485316255), strings stay UTF-8 with invalid bytes replaced by U+FFFD, so a
// badly encoded file name never makes an answer fail. Non-finite numbers, which JSON cannot
// hold, are written as null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);
void append_json_integer(std::string& out, long long value);

// `value` as compact JSON text (no spaces), members in their stored order.
std::string to_compact_json(const nlohmann::ordered_json& value);

}  // namespace tarnwick
