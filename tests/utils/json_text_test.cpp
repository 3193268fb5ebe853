/*
 * Checks the JSON text writers against three references: fixed texts for numbers, reading back
 * through strtod, and nlohmann's own dump for layout and escaping. Number formatting is tested
 * first, since the later cases build on it. After that come indented and compact documents, the
 * member-by-member JsonObjectWriter, and the append functions for single values. Random inputs use
 * a fixed seed, so a failure can be repeated.
 */
#include "app/utils/json_text.h"

#include <bit>
#include <cstring>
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
    // Odd rounds draw ordinary values between -130 and 10, even rounds any bit pattern, which
    // covers the whole exponent range.
    const double v = i % 2 ? levels(rng) : std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string text = shortest_number_text(v);
    // Bits are compared because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(v))
        << text;
    // shortest: the nearest decimal with one significant digit fewer reads back differently
    const size_t mantissa_end = text.find('e');
    std::string digits;
    for (char c : text.substr(0, mantissa_end))
      if (c >= '0' && c <= '9') digits += c;
    // Zeros at either end carry no precision: "0.00012345" is reduced to "12345", and "100.0" to
    // "1".
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    // A single digit cannot be shortened any further.
    if (digits.size() > 1) {
      char fewer[64];
      // %.*e prints one digit more than its precision, so subtracting 2 gives one significant
      // digit fewer: "12345" is tried with precision 3, which makes four digits.
      std::snprintf(fewer, sizeof fewer, "%.*e", int(digits.size()) - 2, v);
      ASSERT_NE(std::strtod(fewer, nullptr), v) << text << " could be " << fewer;
    }
  }
  // There is no number text for NaN or infinity, so the function throws; append_json_number writes
  // null instead.
  EXPECT_THROW(shortest_number_text(std::nan("")), std::invalid_argument);
  EXPECT_THROW(shortest_number_text(-INFINITY), std::invalid_argument);
}

TEST(JsonTextTest, LayoutMatchesNlohmannDump) {
  const auto doc = nlohmann::ordered_json::parse(R"({
    "z": [1, -2, true, false, null, "a \"quoted\" line\n", [], {}, [[1], {"k": "v"}]],
    "a": {"nested": {"deeper": [3]}},
    "empty": ""
  })");
  // The numbers in this document are all integers, so differences in how doubles are written
  // cannot disturb the comparison. An indent of -1 means a single line.
  EXPECT_EQ(to_json_text(doc, 2), doc.dump(2));
  EXPECT_EQ(to_json_text(doc, 4), doc.dump(4));
  EXPECT_EQ(to_json_text(doc, -1), doc.dump());
  EXPECT_EQ(to_json_text(nlohmann::ordered_json::array()), "[]");

  nlohmann::ordered_json floats = {{"start", 12.0}, {"level", 146.8760485316255}};
  // Called without an indent, the writer uses two spaces. Here the text is given in full because
  // dump would write the second number with other digits.
  EXPECT_EQ(to_json_text(floats), "{\n  \"start\": 12.0,\n  \"level\": 146.8760485316255\n}");

  // A string with bytes that are not UTF-8 is still written, with replacement characters.
  nlohmann::ordered_json odd = {"caf\xe9"};
  EXPECT_EQ(to_json_text(odd, -1), "[\"caf\xef\xbf\xbd\"]");
}

// What the files and request bodies were written with before: nlohmann's dump with invalid
// UTF-8 replaced, compact or indented, ASCII-only or not. Readers of those texts must see the
// same bytes (numbers here are ones nlohmann writes in their shortest form too).
TEST(JsonTextTest, LayoutsAndCharsetsMatchNlohmannDump) {
  // The list mixes valid text, control characters, forbidden bytes and sequences cut short, both
  // at the end and in the middle of a string.
  const std::vector<std::string> strings = {
      "plain",         "Grüße 日本 🎬",       "tab\tdel\x7f", std::string("nul\0x", 5),
      "bad\xff\xfe.mp4", "\xC0\xAF",           "\xED\xA0\x80", "cut \xE6\x97",
      "cut \xe2\x82",  "mid \xE6\x97 cut",    "\xF0\x9F\x8E", "\xF4\x90\x80\x80"};
  for (const std::string& s : strings) {
    // The string is used as a value and also as a key, so the escaping of keys is covered too.
    const nlohmann::ordered_json ordered = {{"z", s}, {"a", {1, 0.5, -2.25, nullptr, false}},
                                            {s, nlohmann::ordered_json::object()}};
    // The plain json type sorts its keys, so both document types and both member orders go through
    // the writer.
    const nlohmann::json sorted = ordered;
    for (int indent : {-1, 2}) {
      for (bool ascii : {false, true}) {
        const JsonLayout layout{indent, ascii};
        // By default dump throws on invalid UTF-8; the reference has to replace it as well.
        constexpr auto replace = nlohmann::json::error_handler_t::replace;
        EXPECT_EQ(to_json_text(ordered, layout), ordered.dump(indent, ' ', ascii, replace))
            << s << " indent " << indent << " ascii " << ascii;
        EXPECT_EQ(to_json_text(sorted, layout), sorted.dump(indent, ' ', ascii, replace))
            << s << " indent " << indent << " ascii " << ascii;
      }
    }
  }
}

TEST(JsonTextTest, ObjectWriterWritesMembersInOrderWithNulls) {
  // The writer appends to a string that already has content, and the opening bracket must still be
  // there at the end.
  std::string out = "[";
  JsonObjectWriter w(out);
  // Each call returns the writer, so members can be chained, and their order in the output is the
  // order of the calls.
  w.text("id", "a\"b")
      .number("start", 12.0)
      .integer("score", -3)
      .boolean("edited", true)
      .text_or_null("error", std::nullopt)
      .number_or_null("left", 0.1)
      .integer_or_null("clips", std::nullopt)
      .boolean_or_null("censor", false)
      .raw("words", "[1,2]");
  // For a value without a method of its own, key writes the name and the caller then appends
  // exactly one value to out().
  w.key("more");
  append_json_string(w.out(), "bad\xff");
  // Adds the closing brace, so it must come after the last member.
  w.close();
  EXPECT_EQ(out,
            "[{\"id\":\"a\\\"b\",\"start\":12.0,\"score\":-3,\"edited\":true,\"error\":null,"
            "\"left\":0.1,\"clips\":null,\"censor\":false,\"words\":[1,2],"
            "\"more\":\"bad\xEF\xBF\xBD\"}");
  std::string empty;
  // With no members, close must still produce both braces.
  JsonObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

// Collects the appended text in a fresh string, so that one value can be compared by itself.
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
  // Each round adds up to two values: a random bit pattern if it is finite, and an integer below
  // one million scaled down by up to 29 binary places.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite patterns are left out because shortest_number_text throws for them; their null
    // form is checked separately below.
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 30)));
  }
  // ASSERT stops at the first mismatch instead of reporting thousands.
  for (double v : values) ASSERT_EQ(number(v), shortest_number_text(v)) << v;
  EXPECT_EQ(number(12.0), "12.0");
  EXPECT_EQ(number(std::nan("")), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(CompactJson, StringsAreEscapedAndKeptValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length explicitly, since a plain literal would end at the zero byte.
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
      // A sequence cut short is one maximal subpart, so one U+FFFD (Unicode's practice for
      // replacement); the bad leads and the surrogate above are a replacement per byte.
      {"cut \xE6\x97", "\"cut \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_of(c.in), c.out) << c.in;
    // Parsing the expected text guards the table itself: an entry that is not valid JSON fails
    // here.
    EXPECT_NO_THROW(nlohmann::json::parse(c.out)) << c.out;
  }
}

TEST(CompactJson, WholeValuesKeepMemberOrderAndTypes) {
  // Covers empty containers, a nested array of mixed types, and an unsigned value too large for a
  // signed 64-bit integer.
  const nlohmann::ordered_json v = {
      {"z", 1}, {"a", {1.5, -2, true, nullptr, "x"}}, {"m", nlohmann::ordered_json::object()},
      {"e", nlohmann::ordered_json::array()}, {"u", 18446744073709551615ull}};
  EXPECT_EQ(to_compact_json(v),
            "{\"z\":1,\"a\":[1.5,-2,true,null,\"x\"],\"m\":{},\"e\":[],\"u\":18446744073709551615}");
}

}  // namespace
}  // namespace tarnwick
