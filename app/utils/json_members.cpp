/*
 * Words each JsonType for messages; a value outside the enumerators falls through to "a value".
 */
#include "app/utils/json_members.h"

namespace tarnwick {

const char* json_type_phrase(JsonType type) {
  switch (type) {
    case JsonType::number: return "a number";
    case JsonType::string: return "a string";
    case JsonType::array: return "an array";
    case JsonType::object: return "an object";
  }
  return "a value";
}

}  // namespace tarnwick
