#include "app/pipeline/quack_censor_internal.h"
#include "app/pipeline/quack_censor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "app/config.h"
#include "app/config_internal.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

using CensorTest = test::MediaStepTest;

Word word(double start, double end, std::string text) { return Word{start, end, std::move(text)}; }

}  // namespace

TEST(ProfanityWords, TheListHoldsItsTwentySixLowerCaseWords) {
  EXPECT_EQ(PROFANITY_WORDS.size(), 26u);
  for (const auto& w : PROFANITY_WORDS) {
    EXPECT_EQ(detail::normalize_word(w), w) << w;
    EXPECT_TRUE(is_profane(w)) << w;
  }
  EXPECT_DOUBLE_EQ(PAD_SECONDS, 0.08);
}

TEST(ProfanityWords, NormalizeTakesTheFirstLowerCasedLetterRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Damn!", "damn"},
      {"F**k", "f"},
      {"mother-fucker", "mother"},
      {"don't", "don"},
      {" Fucking.", "fucking"},
      {"\"SHIT\"", "shit"},
      {"", ""},
      {"  ", ""},
      {"1234", ""},
      {"42nd", "nd"},
      {"Scheiße", "schei"},
      {"\u212Aill", "kill"},   // KELVIN SIGN lower-cases to an ASCII k
      {"\u00e9damn", "damn"},  // a non-ASCII letter is not part of a run
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::normalize_word(in), want) << in;
}

TEST(ProfanityWords, IsProfaneMatchesWholeKeysOnly) {
  for (const char* w : {" shit", "Damn!", "FUCKING", "bullshit,", "motherfucking?", "\"bitch\""})
    EXPECT_TRUE(is_profane(w)) << w;
  for (const char* w :
       {"", " ", "...", "shitake", "mother-fucker", "F**k", "class", "hello", "dam"})
    EXPECT_FALSE(is_profane(w)) << w;
}

TEST(ProfanityWords, CensorMasksEveryCharacterAfterTheFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shit", "s***"},
      {"Fucking.", "F*******"},
      {"a", "*"},
      {"  shit ", "  s*** "},
      {"\"damn\"", "\"*****"},
      {"", ""},
      {"   ", "   "},
      {"\t\n", "\t\n"},
      // characters, not bytes: ß and é are two bytes each, Ж is the whole core
      {"Scheiße", "S******"},
      {"édamn", "é****"},
      {"Ж", "*"},
      {"\u00a0damn\u3000", "\u00a0d***\u3000"},  // Unicode spaces are kept as spaces
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(censor_word_text(in), want) << in;
}

TEST(ProfanityWords, WindowsArePaddedClampedAndKeptSeparate) {
  const double clip_start = 100.0, clip_end = 110.0;
  const auto windows = find_profane_windows(
      {
          word(100.05, 100.4, " Damn"),   // starts 0.05 s in: clamped to 0
          word(101.0, 101.5, " hello"),   // not profane
          word(103.0, 103.5, " shit"),    // padded both ways
          word(103.45, 103.9, " fuck!"),  // overlaps the previous one: kept apart
          word(109.7, 110.0, " bitch"),   // ends at the clip's end: clamped to it
          word(95.0, 99.9, " damn"),      // entirely before the clip: nothing left
      },
      clip_start, clip_end);
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_DOUBLE_EQ(windows[0].first, 0.0);
  EXPECT_NEAR(windows[0].second, 0.48, 1e-9);
  EXPECT_NEAR(windows[1].first, 2.92, 1e-9);
  EXPECT_NEAR(windows[1].second, 3.58, 1e-9);
  EXPECT_NEAR(windows[2].first, 3.37, 1e-9);
  EXPECT_NEAR(windows[2].second, 3.98, 1e-9);
  EXPECT_NEAR(windows[3].first, 9.62, 1e-9);
  EXPECT_EQ(windows[3].second, clip_end - clip_start);

  EXPECT_TRUE(find_profane_windows({}, 0.0, 10.0).empty());
  EXPECT_TRUE(
      find_profane_windows({word(1, 2, " hello"), word(2, 3, " world")}, 0.0, 10.0).empty());
}

TEST_F(CensorTest, AssetsLiveInTheBundle) {
  EXPECT_EQ(ASSETS_DIR(), fs::path(TARNWICK_SOURCE_DIR) / "assets");
  EXPECT_EQ(QUACK_SOUND_PATH(), fs::path(TARNWICK_SOURCE_DIR) / "assets" / "quack.mp3");
}

TEST_F(CensorTest, QuackSoundIsShortAndStereo) {
  const auto doc = probe(QUACK_SOUND_PATH());
  const double duration = std::stod(doc["format"]["duration"].get<std::string>());
  EXPECT_GE(duration, 0.3);
  EXPECT_LE(duration, 0.5);
  ASSERT_EQ(doc["streams"].size(), 1u);
  EXPECT_EQ(doc["streams"][0]["channels"], 2);
}

TEST_F(CensorTest, NoWindowsRunsNothingAndReturnsTheInput) {
  settings.ffmpeg_path = (dir_ / "no-such-ffmpeg").string();  // would throw if started
  const fs::path in = dir_ / "clip.mp4";
  EXPECT_EQ(apply_quack_censor(in, {}, dir_ / "out" / "censored.mp4"), in);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(CensorTest, CommandCarriesTheFilterGraphOfTheWindows) {
  const fs::path args = install_recording_ffmpeg();
  const fs::path in = dir_ / "clip.mp4";
  const fs::path out = dir_ / "work" / "job" / "clip_censored.mp4";

  EXPECT_EQ(apply_quack_censor(in, {{0.32, 0.88}, {4.0, 4.5}}, out), out);
  auto argv = read_lines(args);
  ASSERT_EQ(argv.size(), 20u);
  const std::string graph =
      "[0:a]volume=enable='between(t,0.320,0.880)':volume=0,"
      "volume=enable='between(t,4.000,4.500)':volume=0[muted];"
      "[1:a]adelay=320|320[q0];[1:a]adelay=4000|4000[q1];"
      "[muted][q0][q1]amix=inputs=3:duration=first:dropout_transition=0:normalize=0[aout]";
  const std::vector<std::string> want = {
      "-y", "-i", in.string(), "-i", QUACK_SOUND_PATH().string(), "-filter_complex", graph,
      "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k",
      "-movflags", "+faststart"};
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), want);
  // ffmpeg writes beside the output under a name that still ends in .mp4; only the finished
  // file is moved into place.
  const fs::path written = argv.back();
  EXPECT_EQ(written.parent_path(), out.parent_path());
  EXPECT_EQ(written.extension(), ".mp4");
  EXPECT_NE(written, out);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(written));

  // A window at the very start, overlapping windows given out of order (joined: one quack),
  // and times that round at the third decimal.
  apply_quack_censor(in, {{1.23456, 2.0005}, {0.3, 0.7}, {0.0, 0.4}}, out);
  argv = read_lines(args);
  EXPECT_EQ(
      argv.at(6),
      "[0:a]volume=enable='between(t,0.000,0.700)':volume=0,"
      "volume=enable='between(t,1.235,2.001)':volume=0[muted];"
      "[1:a]adelay=0|0[q0];[1:a]adelay=1234|1234[q1];"
      "[muted][q0][q1]amix=inputs=3:duration=first:dropout_transition=0:normalize=0[aout]");
}

TEST(ProfanityWords, OverlappingAndTouchingWindowsAreJoined) {
  using Windows = std::vector<std::pair<double, double>>;
  const std::vector<std::pair<Windows, Windows>> cases = {
      {{}, {}},
      {{{1, 2}}, {{1, 2}}},
      {{{3, 4}, {1, 2}}, {{1, 2}, {3, 4}}},          // sorted, apart
      {{{1, 2}, {1.5, 3}}, {{1, 3}}},                // overlapping
      {{{1, 2}, {2, 3}}, {{1, 3}}},                  // touching
      {{{1, 5}, {2, 3}}, {{1, 5}}},                  // one inside another
      {{{4, 6}, {1, 2}, {1.9, 4.1}}, {{1, 6}}},      // a chain, out of order
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(merge_windows(in), want);
}

TEST_F(CensorTest, AClipFullOfSwearWordsGetsItsGraphFromAFile) {
  // Words apart from each other all through a clip: the graph outgrows what one argument may
  // hold (128 KiB on Linux), so ffmpeg reads it from a file.
  const fs::path args = install_recording_ffmpeg();
  const fs::path in = dir_ / "clip.mp4";
  const fs::path out = dir_ / "work" / "job" / "clip_censored.mp4";
  std::vector<std::pair<double, double>> windows;
  for (int i = 0; i < 2000; ++i) windows.emplace_back(i * 0.2, i * 0.2 + 0.1);
  EXPECT_EQ(apply_quack_censor(in, windows, out), out);
  const auto argv = read_lines(args);
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(argv.at(5), "-filter_complex_script");
  for (const auto& a : argv) EXPECT_LT(a.size(), 4096u);
  // The file went with the pass: only the finished clip is left in the folder.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{out});
}


TEST_F(CensorTest, MissingQuackSoundFailsWithoutLeavingAFile) {
  // A clip that ffmpeg can read, and a bundle without the quack.
  const fs::path in = dir_ / "clip.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=s=64x48:r=10:d=0.5", "-f", "lavfi", "-i",
                               "sine=f=1000:d=0.5", "-c:v", "libx264", "-preset", "ultrafast",
                               "-c:a", "aac", "-shortest", in.string()}),
            0);
  detail::writable_locations().bundle_dir = dir_.path();
  const fs::path out = dir_ / "censored.mp4";
  EXPECT_THROW(apply_quack_censor(in, {{0.1, 0.3}}, out), FFmpegError);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"clip.mp4"});
}

namespace {

struct Level {
  double tone_amplitude;  // of the test tone's frequency alone
  double rms;             // of everything
};

Level level(const std::vector<float>& x, double from, double to, double tone_hz) {
  const size_t a = size_t(from * 48000), b = std::min(x.size(), size_t(to * 48000));
  std::complex<double> acc = 0;
  double energy = 0;
  for (size_t n = a; n < b; ++n) {
    acc += double(x[n]) * std::polar(1.0, -2 * std::numbers::pi * tone_hz * double(n) / 48000.0);
    energy += double(x[n]) * x[n];
  }
  const double count = double(b - a);
  return {2 * std::abs(acc) / count, std::sqrt(energy / count)};
}

std::string video_packet_checksums(const fs::path& p) {
  std::string text = run({"ffmpeg", "-v", "error", "-i", p.string(), "-map", "0:v", "-c", "copy",
                          "-f", "framemd5", "-"});
  // Drop the line naming the muxer's version; everything else (codec setup, each packet's
  // times, size and MD5) must match.
  const auto at = text.find("#software:");
  if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
  return text;
}

}  // namespace

TEST_F(CensorTest, QuackReplacesTheToneInsideWindowsOnly) {
  constexpr double TONE_HZ = 1000;  // the quack glides through lower pitches
  const fs::path in = dir_ / "clip.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=4", "-f", "lavfi", "-i",
                               "sine=f=1000:d=4:sample_rate=48000", "-c:v", "libx264", "-preset",
                               "ultrafast", "-c:a", "aac", "-shortest", in.string()}),
            0);
  const fs::path out = dir_ / "out" / "clip_censored.mp4";
  ASSERT_EQ(apply_quack_censor(in, {{1.0, 1.6}, {2.6, 2.75}}, out), out);

  EXPECT_EQ(video_packet_checksums(out), video_packet_checksums(in));

  const auto before = test::decode_mono(in, 48000);
  const auto after = test::decode_mono(out, 48000);
  EXPECT_NEAR(double(after.size()), double(before.size()), 48000 * 0.05);
  const double tone = level(before, 0.1, 0.9, TONE_HZ).tone_amplitude;
  ASSERT_GT(tone, 0.1);

  // Outside every window, before and after the quacks: the tone at its own level.
  for (auto [from, to] : {std::pair{0.1, 0.9}, {1.7, 2.5}, {3.2, 3.9}}) {
    const Level l = level(after, from, to, TONE_HZ);
    EXPECT_NEAR(l.tone_amplitude, tone, tone * 0.05) << from << ".." << to;
  }
  // Inside the first window while the quack plays: the tone is gone, the quack is loud.
  const Level quacking = level(after, 1.05, 1.35, TONE_HZ);
  EXPECT_LT(quacking.tone_amplitude, tone * 0.05);
  EXPECT_GT(quacking.rms, 0.1);
  // Still inside the window after the quack ended: silence.
  EXPECT_LT(level(after, 1.47, 1.55, TONE_HZ).rms, 0.005);
  // A window shorter than the quack: the quack plays on past its end.
  const Level short_window = level(after, 2.63, 2.72, TONE_HZ);
  EXPECT_LT(short_window.tone_amplitude, tone * 0.1);
  EXPECT_GT(short_window.rms, 0.1);
}

TEST_F(CensorTest, QuackIsBroughtToTheLevelOfTheClipsOwnSound) {
  // Quiet speech-like sound at about -30 dBFS; the quack asset alone sits near -14.
  const fs::path in = dir_ / "quiet.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=3", "-f", "lavfi", "-i",
                               "sine=f=300:d=3:sample_rate=48000,volume=0.36", "-c:v", "libx264",
                               "-preset", "ultrafast", "-c:a", "aac", "-shortest", in.string()}),
            0);
  const auto clip_level = typical_level_db(in);
  ASSERT_TRUE(clip_level);
  EXPECT_NEAR(*clip_level, -30.0, 1.5);
  const auto gain = quack_gain_db(in);
  ASSERT_TRUE(gain);

  const fs::path out = dir_ / "censored.mp4";
  apply_quack_censor(in, {{1.0, 1.6}}, out, gain);
  const Level quack = level(test::decode_mono(out, 48000), 1.05, 1.35, 300);
  EXPECT_NEAR(20 * std::log10(quack.rms), *clip_level, 3.0);

  // A silent clip gives no level to match.
  const fs::path silent = dir_ / "silent.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                               "anullsrc=r=48000:cl=mono:d=1", "-c:v", "libx264", "-preset",
                               "ultrafast", "-c:a", "aac", "-shortest", silent.string()}),
            0);
  EXPECT_FALSE(quack_gain_db(silent));
}

TEST_F(CensorTest, AGraphReadFromAFileCensorsLikeOneGivenInline) {
  const fs::path in = dir_ / "clip.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=8", "-f", "lavfi", "-i",
                               "sine=f=1000:d=8:sample_rate=48000", "-c:v", "libx264", "-preset",
                               "ultrafast", "-c:a", "aac", "-shortest", in.string()}),
            0);
  // Enough short windows in the first seconds for the graph to go through a file; the last
  // seconds stay clean.
  std::vector<std::pair<double, double>> windows;
  for (int i = 0; i < 220; ++i) windows.emplace_back(i * 0.025, i * 0.025 + 0.01);
  const fs::path out = dir_ / "out" / "clip_censored.mp4";
  ASSERT_EQ(apply_quack_censor(in, windows, out), out);

  const auto before = test::decode_mono(in, 48000);
  const auto after = test::decode_mono(out, 48000);
  EXPECT_NEAR(double(after.size()), double(before.size()), 48000 * 0.05);
  const double tone = level(before, 6.5, 7.5, 1000).tone_amplitude;
  EXPECT_NEAR(level(after, 6.5, 7.5, 1000).tone_amplitude, tone, tone * 0.05);
  // Quacks play where the words were.
  EXPECT_GT(level(after, 0.1, 0.4, 1000).rms, 0.1);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{out});
}
