/*
 * Tests how get_duration_seconds and probe read ffprobe's answer. Two tests run the tools on real
 * files, either generated media or plain text, to cover the whole path from file to result. The
 * third points settings.ffprobe_path at small scripts that print a chosen answer, so replies that
 * are hard to get from a real file can be tried one by one. The fixture's scratch settings have to
 * be in place before a test changes that path.
 */
#include "app/utils/media_probe.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::message_of;

class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_scratch_settings(dir_.path()); }

  fs::path make_media(const std::string& name, const std::vector<std::string>& args) {
    return test::make_media(dir_.path(), name, args);
  }

  // An executable stand-in for a tool: prints `output` on standard output and exits 0.
  fs::path fake_tool(const std::string& name, const std::string& output) {
    const fs::path script = dir_ / name;
    test::write_file(dir_ / (name + ".out"), output);
    // The script finds its text through $0, its own path, so the two files must stay side by side
    // and differ only by ".out". Keeping the text out of the script means quotes in the JSON need
    // no shell escaping.
    test::write_file(script, "#!/bin/sh\nexec cat \"$0.out\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  TempDir dir_;
};

TEST_F(MediaProbeTest, ReadsDurationOfGeneratedMedia) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    double seconds;
  };
  const std::vector<Case> cases{
      {"tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"}, 2.0},
      {"av.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1.5", "-f", "lavfi", "-i",
        "sine=duration=1.5", "-c:v", "libx264", "-c:a", "aac", "-shortest"},
       1.5},
      {"video only.mkv", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1"}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = make_media(c.name, c.args);
    // Encoders work in whole frames, so a length can be slightly off: an AAC frame of 1024 samples
    // at 44100 Hz lasts about 0.023 s.
    EXPECT_NEAR(get_duration_seconds(file), c.seconds, 0.1);
  }
  // Reuses the file left by the loop's last case, which has no audio input, hence exactly one
  // stream.
  const nlohmann::json doc = probe(dir_ / "video only.mkv");
  ASSERT_EQ(doc["streams"].size(), 1u);
  EXPECT_EQ(doc["streams"][0]["codec_type"], "video");
}

TEST_F(MediaProbeTest, ProbingANonMediaFileIsAnFFmpegError) {
  const fs::path text = dir_ / "notes.mp4";
  test::write_file(text, "this is not a video\n");
  const std::string msg = message_of<FFmpegError>([&] { get_duration_seconds(text); });
  // rfind with position 0 can match only at the start, so this is a prefix test; ffprobe's own
  // words follow the newline.
  EXPECT_EQ(msg.rfind("Command failed (1): ffprobe -v error -print_format json -show_format "
                      "-show_streams " + text.string() + "\n",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("Invalid data found"), std::string::npos) << msg;
}

TEST_F(MediaProbeTest, DurationMustBePresentAndNumeric) {
  struct Case {
    std::string output;
    double seconds;       // when accepted
    std::string reason;   // part of the message when refused
  };
  // The whole string must be a finite number of zero or more: "12.5s" is refused, not cut to 12.5.
  // A null duration counts as present but not numeric.
  const std::vector<Case> cases{
      {R"({"format": {"duration": "12.500000"}})", 12.5, ""},
      {R"({"format": {"duration": 3}})", 3.0, ""},
      {R"({"format": {"duration": "0.000000"}})", 0.0, ""},
      {R"({})", 0, "no duration"},
      {R"([])", 0, "no duration"},
      {R"({"format": {}})", 0, "no duration"},
      {R"({"format": "x"})", 0, "no duration"},
      {R"({"format": {"duration": "N/A"}})", 0, "not a number"},
      {R"({"format": {"duration": "12.5s"}})", 0, "not a number"},
      {R"({"format": {"duration": " 12.5"}})", 0, "not a number"},
      {R"({"format": {"duration": ""}})", 0, "not a number"},
      {R"({"format": {"duration": "nan"}})", 0, "not a number"},
      {R"({"format": {"duration": "inf"}})", 0, "not a number"},
      {R"({"format": {"duration": "-1.0"}})", 0, "not a number"},
      {R"({"format": {"duration": null}})", 0, "not a number"},
      {"Input #0 looks fine", 0, "no readable JSON"},
  };
  // Never created: the fake tools ignore their arguments, and the path only has to turn up in the
  // error messages.
  const fs::path media = dir_ / "input.mp4";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.output);
    settings.ffprobe_path = fake_tool("ffprobe" + std::to_string(i), c.output).string();
    if (c.reason.empty()) {
      // Exact comparison works because 12.5, 3 and 0 have exact binary forms.
      EXPECT_EQ(get_duration_seconds(media), c.seconds);
    } else {
      const std::string msg = message_of<std::runtime_error>([&] { get_duration_seconds(media); });
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
      EXPECT_NE(msg.find(media.string()), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace tarnwick
