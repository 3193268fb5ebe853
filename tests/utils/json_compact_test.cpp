/*
 * Checks the compact JSON writer at three levels: single numbers, single strings and whole
 * documents. Numbers are compared with shortest_number_text, strings with fixed expected bytes.
 * The two helpers wrap append functions, which add to a string given by the caller, so that each
 * check starts from an empty one.
 */
#include "app/utils/json_compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "app/utils/json_text.h"

using namespace tarnwick;

namespace {

std::string number(double v) {
  std::string out;
  append_json_number(out, v);
  return out;
}

std::string string_of(std::string_view v) {
  std::string out;
  append_json_string(out, v);
  return out;
}

TEST(CompactJson, NumbersAreWrittenLikeTheFiles) {
  std::vector<double> values = {0.0, -0.0, 1.0, 12.0, 0.1, -31.52734375, 1e-05, 0.0001, 1e16,
                                123456789012345.6, 1234567890123456.0, 146.8760485316255,
                                5e-324, 1.7976931348623157e308, -2.5e-7, 100.0, 3600.5};
  std::mt19937_64 rng(7);
  // The fixed seed repeats the same values on each run. Random bit patterns reach the extreme
  // exponents, while the ldexp values are integers divided by a power of two, such as 3 and 1
  // giving 1.5.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 30)));
  }
  for (double v : values) ASSERT_EQ(number(v), shortest_number_text(v)) << v;
  EXPECT_EQ(number(12.0), "12.0");
  // JSON has no text for NaN or infinity, so null takes their place.
  EXPECT_EQ(number(std::nan("")), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(CompactJson, StringsAreEscapedAndKeptValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f/", "\"\\u001f/\""},
      {"Grüße 日本 🎬", "\"Grüße 日本 🎬\""},
      {"bad\xff\xfe.mp4", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD.mp4\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"cut \xE6\x97", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_of(c.in), c.out) << c.in;
    // Also confirms that the expected text itself is valid JSON.
    EXPECT_NO_THROW(nlohmann::json::parse(c.out)) << c.out;
  }
}

TEST(CompactJson, WholeValuesKeepMemberOrderAndTypes) {
  // The keys are deliberately not in alphabetical order, and the last value is the largest 64-bit
  // unsigned integer, which a double could not hold exactly.
  const nlohmann::ordered_json v = {
      {"z", 1}, {"a", {1.5, -2, true, nullptr, "x"}}, {"m", nlohmann::ordered_json::object()},
      {"e", nlohmann::ordered_json::array()}, {"u", 18446744073709551615ull}};
  EXPECT_EQ(to_compact_json(v),
            "{\"z\":1,\"a\":[1.5,-2,true,null,\"x\"],\"m\":{},\"e\":[],\"u\":18446744073709551615}");
}

}  // namespace
