// Reading one member of a parsed JSON object with its type checked. Every reader of a document
// this system does not fully control (cache files, the highlight protocol) checks members this
// way; only the wording of a failure belongs to the format, so the caller supplies it.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

enum class JsonType { number, string, array, object };

// Why a member could not be read.
enum class JsonMemberFault { missing, wrong_type };

// "a number", "a string", "an array", "an object", for messages.
const char* json_type_phrase(JsonType type);

template <class Json>
bool json_has_type(const Json& value, JsonType type) {
  switch (type) {
    case JsonType::number: return value.is_number();
    case JsonType::string: return value.is_string();
    case JsonType::array: return value.is_array();
    case JsonType::object: return value.is_object();
  }
  return false;
}

// The member `name` of `object` when it holds `type`. Otherwise calls `fail(fault)`, which words
// the failure in its format's terms and must throw. A non-object `object` has no members.
template <class Json, class Fail>
const Json& json_member(const Json& object, const char* name, JsonType type, Fail&& fail) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  if (it == object.end())
    fail(JsonMemberFault::missing);
  else if (json_has_type(*it, type))
    return *it;
  else
    fail(JsonMemberFault::wrong_type);
  throw std::logic_error(std::string("reading JSON member '") + name +
                         "': the failure was not thrown");
}

}  // namespace tarnwick
