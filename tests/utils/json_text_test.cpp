#include "app/utils/json_text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(JsonTextTest, NumbersAreWrittenAsPythonReprWritesThem) {
  // Expected texts are Python's repr() of the same doubles.
  const std::vector<std::pair<double, std::string>> cases{
      {12.0, "12.0"},
      {13.0, "13.0"},
      {-31.52734375, "-31.52734375"},
      {146.8760485316255, "146.8760485316255"},  // nlohmann writes 146.87604853162549
      {108.3054649388285, "108.3054649388285"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.522923758208279e-228, "-2.522923758208279e-228"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_number_text(value), text);
}

TEST(JsonTextTest, NumbersReadBackExactlyAndAreNoLongerThanNeeded) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> levels(-130.0, 10.0);
  for (int i = 0; i < 50000; ++i) {
    const double v = i % 2 ? levels(rng) : std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string text = shortest_number_text(v);
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(v))
        << text;
    // shortest: the nearest decimal with one significant digit fewer reads back differently
    const size_t mantissa_end = text.find('e');
    std::string digits;
    for (char c : text.substr(0, mantissa_end))
      if (c >= '0' && c <= '9') digits += c;
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    if (digits.size() > 1) {
      char fewer[64];
      std::snprintf(fewer, sizeof fewer, "%.*e", int(digits.size()) - 2, v);
      ASSERT_NE(std::strtod(fewer, nullptr), v) << text << " could be " << fewer;
    }
  }
  EXPECT_THROW(shortest_number_text(std::nan("")), std::invalid_argument);
  EXPECT_THROW(shortest_number_text(-INFINITY), std::invalid_argument);
}

TEST(JsonTextTest, LayoutMatchesNlohmannDump) {
  const auto doc = nlohmann::ordered_json::parse(R"({
    "z": [1, -2, true, false, null, "a \"quoted\" line\n", [], {}, [[1], {"k": "v"}]],
    "a": {"nested": {"deeper": [3]}},
    "empty": ""
  })");
  EXPECT_EQ(to_json_text(doc, 2), doc.dump(2));
  EXPECT_EQ(to_json_text(doc, 4), doc.dump(4));
  EXPECT_EQ(to_json_text(doc, -1), doc.dump());
  EXPECT_EQ(to_json_text(nlohmann::ordered_json::array()), "[]");

  nlohmann::ordered_json floats = {{"start", 12.0}, {"level", 146.8760485316255}};
  EXPECT_EQ(to_json_text(floats), "{\n  \"start\": 12.0,\n  \"level\": 146.8760485316255\n}");

  // A string with bytes that are not UTF-8 is still written, with replacement characters.
  nlohmann::ordered_json odd = {"caf\xe9"};
  EXPECT_EQ(to_json_text(odd, -1), "[\"caf\xef\xbf\xbd\"]");
}

}  // namespace
}  // namespace tarnwick
