// JSON text for the files this system writes: two-space indentation and every floating-point
// number in the shortest form that reads back to the same double (12.0, 0.1, -31.52734375,
// 1e-05), as Python's repr writes it. nlohmann::json's own dump() is not always shortest (it
// writes 146.87604853162549 for 146.8760485316255), hence this writer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

// The shortest decimal text that reads back as `value`: fixed notation with at least one
// digit after the point for decimal exponents from -4 to 15, otherwise d.ddde±XX.
// Throws std::invalid_argument for NaN and infinities, which JSON cannot hold.
std::string shortest_number_text(double value);

// `value` as JSON text laid out like nlohmann's dump(indent) ("[]" and "{}" when empty; compact
// for a negative indent), with floating-point numbers written by shortest_number_text and
// strings as UTF-8 (invalid bytes replaced by U+FFFD). No trailing newline.
// Throws std::invalid_argument for a non-finite number.
std::string to_json_text(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace tarnwick
