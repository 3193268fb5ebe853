/*
 * Checks the lookup of a JSON member by name and expected type. json_member hands a fault to a
 * callback, and the callbacks here leave by throwing; outcome turns that exception into a word
 * which the table can compare.
 */
#include "app/utils/json_members.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tarnwick;

namespace {

// What json_member reports for `name` in `doc`: "ok", "missing" or "wrong_type".
std::string outcome(const nlohmann::json& doc, const char* name, JsonType type) {
  try {
    json_member(doc, name, type, [](JsonMemberFault fault) {
      throw std::runtime_error(fault == JsonMemberFault::missing ? "missing" : "wrong_type");
    });
    return "ok";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(JsonMembers, ReturnsTheMemberOrReportsWhatIsWrong) {
  const auto doc = nlohmann::json::parse(
      R"({"n": 1.5, "i": 3, "s": "x", "a": [1], "o": {}, "null": null})");
  struct Case {
    const char* name;
    JsonType type;
    const char* want;
  };
  // Integers and fractions both count as numbers. A member that is present but null is a wrong
  // type, not a missing one.
  const Case cases[] = {
      {"n", JsonType::number, "ok"},         {"i", JsonType::number, "ok"},
      {"s", JsonType::string, "ok"},         {"a", JsonType::array, "ok"},
      {"o", JsonType::object, "ok"},         {"s", JsonType::number, "wrong_type"},
      {"n", JsonType::string, "wrong_type"}, {"o", JsonType::array, "wrong_type"},
      {"null", JsonType::number, "wrong_type"}, {"gone", JsonType::number, "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(doc, c.name, c.type), c.want) << c.name;

  // Throws an int, which nothing here catches, so an unexpected fault fails the test.
  const auto never = [](JsonMemberFault) { throw 0; };
  EXPECT_EQ(json_member(doc, "n", JsonType::number, never).get<double>(), 1.5);
  // A document that is not an object has no members, and ordered documents read alike.
  EXPECT_EQ(outcome(nlohmann::json::array({1}), "n", JsonType::number), "missing");
  const auto ordered = nlohmann::ordered_json::parse(R"({"t": "v"})");
  EXPECT_EQ(json_member(ordered, "t", JsonType::string, never), "v");
  // The phrases carry their article, ready to be put into a sentence.
  EXPECT_STREQ(json_type_phrase(JsonType::array), "an array");
  EXPECT_STREQ(json_type_phrase(JsonType::number), "a number");
}

}  // namespace
