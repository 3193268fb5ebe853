// What "auto" means, as the page reads it from the real server on loopback.
#include "app/api/choice_defaults.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "support/http_fixture.h"

using namespace tarnwick;

namespace {

using ChoiceDefaults = test::LiveServerTest;

TEST_F(ChoiceDefaults, AreTheServersHighlightSettings) {
  settings.highlight_max_clips = 5;
  settings.highlight_min_seconds = 12.5;
  settings.highlight_max_seconds = 45;
  settings.censor_profanity = false;
  const auto r = client().Get("/api/choices/defaults");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body),
            (nlohmann::json{{"max_clips", 5}, {"min_seconds", 12.5}, {"max_seconds", 45.0},
                            {"censor", false}}));
}

}  // namespace
