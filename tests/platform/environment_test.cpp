// The environment as UTF-8 text and the system's random bytes (app/platform/environment.h,
// random.h), on both platforms.
#include "app/platform/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/platform/random.h"

using namespace tarnwick;

TEST(Environment, ValuesBeyondAsciiComeBackAsTheyWereSet) {
  // The accented letters are spelled as UTF-8 bytes, so the value does not depend on the source
  // file's encoding. No escape is followed by a hex digit, which it would swallow.
  const std::string value = "C:\\Users\\Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m\\AppData\\Local";
  EXPECT_FALSE(platform::environment_variable("TARNWICK_TEST_LOCAL"));
  platform::set_environment_default("TARNWICK_TEST_LOCAL", value.c_str());
  EXPECT_EQ(platform::environment_variable("TARNWICK_TEST_LOCAL"), value);
  platform::set_environment_default("TARNWICK_TEST_LOCAL", "another");  // already set: kept
  EXPECT_EQ(platform::environment_variable("TARNWICK_TEST_LOCAL"), value);

  const auto all = platform::environment();
  const auto it = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.first == "TARNWICK_TEST_LOCAL"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->second, value);
  // Windows keeps entries such as "=C:=C:\dir" in the environment block; split at the first "=",
  // they would give an empty name.
  for (const auto& [name, v] : all) EXPECT_FALSE(name.empty());
}

TEST(Random, BytesDifferFromDrawToDraw) {
  // Zeroed so that a draw that writes nothing shows: two untouched buffers would compare equal
  // below.
  unsigned char a[16] = {}, b[16] = {};
  platform::random_bytes(a, sizeof a);
  platform::random_bytes(b, sizeof b);
  EXPECT_FALSE(std::equal(a, a + 16, b));
  EXPECT_FALSE(std::all_of(a, a + 16, [](unsigned char c) { return c == 0; }));
}
