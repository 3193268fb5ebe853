/*
 * Checks the loudness spike detector by writing small WAV files into a temporary folder, running
 * it on them and comparing the spikes with expected ones. The expected values come from three
 * places: closed formulas for block patterns, a second implementation that keeps all samples in
 * memory, and properties such as an exact threshold boundary. write_wav and blocks build the input
 * and expect_spikes does the comparison, so the tests rely on those helpers agreeing on sample
 * scale and on the field order of EnergySpike. The last two tests cover the JSON form of the
 * spikes, both its exact text and its error messages.
 */
#include "app/pipeline/energy_detection.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/utils/process.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Marks an expected field that expect_spikes should skip. NaN serves because no real level or
// score takes that value; it must be tested with isnan, since NaN compares unequal even to itself.
constexpr double NO_CHECK = std::numeric_limits<double>::quiet_NaN();

// `interleaved` must hold whole frames, one value per channel in turn. An empty vector is allowed
// and gives a file with a header and no samples.
void write_wav(const fs::path& path, const std::vector<short>& interleaved, int rate,
               int channels = 1, int encoding = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | encoding;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // There is no handle after a failed open, so the reason is read through the null one.
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  // The writef calls count frames, not values: 6 values in 3 channels are 2 frames.
  const sf_count_t frames = sf_count_t(interleaved.size() / size_t(channels));
  if (encoding == SF_FORMAT_FLOAT) {
    // libsndfile would store the short values unscaled in a float file
    std::vector<float> scaled;
    // Dividing by 32768 maps 16384 to 0.5 and is exact for every short, so a float file and a PCM
    // file carry the same signal.
    for (short v : interleaved) scaled.push_back(float(v) / 32768.0f);
    sf_writef_float(f, scaled.data(), frames);
  } else {
    sf_writef_short(f, interleaved.data(), frames);
  }
  // Closing completes the header, so it has to happen before the detector opens the file.
  sf_close(f);
}

// One block of `rate` samples per character: 'X' holds `loud`, anything else is silence.
std::vector<short> blocks(const std::string& pattern, int rate, short loud = 16384) {
  std::vector<short> s;
  for (char c : pattern) s.insert(s.end(), size_t(rate), c == 'X' ? loud : short(0));
  return s;
}

// `rms` must be above zero. Full scale is 1.0, so 0.5 gives about -6.02 dB.
double db_of_rms(double rms) { return 20.0 * std::log10(rms); }

// The ASSERT on the size leaves only this helper, which keeps the loop from indexing past the
// shorter list; the calling test goes on. Times must agree to within a few units in the last
// place, levels and scores to 1e-9.
void expect_spikes(const std::vector<EnergySpike>& got, const std::vector<EnergySpike>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("spike " + std::to_string(i));
    EXPECT_DOUBLE_EQ(got[i].start_time, want[i].start_time);
    EXPECT_DOUBLE_EQ(got[i].end_time, want[i].end_time);
    if (!std::isnan(want[i].peak_db)) {
      EXPECT_NEAR(got[i].peak_db, want[i].peak_db, 1e-9);
    }
    if (!std::isnan(want[i].z_score)) {
      EXPECT_NEAR(got[i].z_score, want[i].z_score, 1e-9);
    }
  }
}

class EnergyDetectionTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(EnergyDetectionTest, LoudBlocksBecomeMergedSpikes) {
  // 1000 Hz and 1 s windows: frame k covers blocks k-1 and k, so one loud block lights up two
  // frames. Half-loud frames are at 0.5/sqrt(2) RMS, fully loud ones at 0.5. With m frames at
  // one level and the rest silent, the loud frames score sqrt((n - m) / m).
  const double half = db_of_rms(0.5 / std::sqrt(2.0));
  // About -6.02 dB, against about -9.03 dB for a half-loud frame.
  const double full = db_of_rms(0.5);
  struct Case {
    std::string pattern;  // 20 blocks, n = 21 frames
    std::vector<EnergySpike> spikes;
  };
  // The score formula follows from mean = m*h/n and deviation = h*sqrt(m*(n-m))/n for loud frames
  // h dB above the rest: h cancels out. Two loud frames score 3.08 and four score 2.06, both above
  // 1.8, but five would score only 1.79 and vanish. The last pattern mixes half-loud and fully
  // loud frames, so the formula does not hold and its score is not checked.
  const std::vector<Case> cases{
      {"....................", {}},
      // frames 4 and 5; the spike ends one window after frame 6, the first quiet one
      {"....X...............", {{4.0, 7.0, half, std::sqrt(19.0 / 2.0)}}},
      // frames 4-5 and 6-7 touch: one spike
      {"....X.X.............", {{4.0, 9.0, half, std::sqrt(17.0 / 4.0)}}},
      // frames 4-5 and 7-8 with quiet frame 6 between: two spikes
      {"....X..X............",
       {{4.0, 7.0, half, std::sqrt(17.0 / 4.0)}, {7.0, 10.0, half, std::sqrt(17.0 / 4.0)}}},
      // loud to the end: frames 18-20, ending one window after the last frame (20)
      {"..................XX", {{18.0, 21.0, full, NO_CHECK}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const fs::path wav = dir_ / "blocks.wav";
    write_wav(wav, blocks(c.pattern, 1000), 1000);
    expect_spikes(detect_energy_spikes(wav, 1.0, 1.8), c.spikes);
  }
}

TEST_F(EnergyDetectionTest, ScoreEqualToTheThresholdIsFlagged) {
  const fs::path wav = dir_ / "one.wav";
  write_wav(wav, blocks("....X...............", 1000), 1000);
  const auto spikes = detect_energy_spikes(wav, 1.0, 1.8);
  ASSERT_EQ(spikes.size(), 1u);
  const double z = spikes[0].z_score;
  // Uses the detector's own score as the threshold, so the two are equal to the last bit; a score
  // from the formula could differ by rounding.
  expect_spikes(detect_energy_spikes(wav, 1.0, z), spikes);
  // nextafter gives the smallest double above z. Both loud frames share one level, so this single
  // step removes the whole spike.
  EXPECT_TRUE(detect_energy_spikes(wav, 1.0, std::nextafter(z, 100.0)).empty());
}

TEST_F(EnergyDetectionTest, ConstantLoudnessAtThresholdZeroIsOneSpikeOverTheTrack) {
  struct Case {
    std::string name;
    std::vector<short> samples;
    // Blocks plus one frames, the last starting where the samples end: 10 blocks give frames at 0
    // to 10 s and an end of 11. With no samples there is still frame 0, ending at 1.
    double end_time;  // last frame's time + one window
  };
  // Alternating loud and silent blocks, starting and ending loud: every frame holds exactly one
  // loud block, so all levels are equal. The level is one whose plain mean is off by rounding,
  // which must not turn into scores of +-1.
  const std::vector<Case> cases{
      {"silence", blocks("..........", 1000), 11.0},
      {"alternating", blocks("X.X.X.X.X.X.X.X.X.X.X", 1000, 12345), 22.0},
      {"no samples", {}, 1.0},
  };
  for (const Case& c : cases) {
    for (double threshold : {0.0, -1.0}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(threshold));
      const fs::path wav = dir_ / "constant.wav";
      write_wav(wav, c.samples, 1000);
      const auto spikes = detect_energy_spikes(wav, 1.0, threshold);
      // The expected score of 0 is what catches rounding noise at threshold -1, where a frame
      // scored -1 would still be flagged.
      expect_spikes(spikes, {{0.0, c.end_time, NO_CHECK, 0.0}});
      EXPECT_TRUE(detect_energy_spikes(wav, 1.0, 1.8).empty());
    }
  }
}

TEST_F(EnergyDetectionTest, ChannelsAreAveraged) {
  const std::vector<short> mono = blocks("..X.......X.........", 1000);
  std::vector<short> same, opposite;
  for (short s : mono) {
    same.insert(same.end(), {s, s});
    // Each pair averages to zero, so this file is silent only if channels are mixed before the
    // energy is taken.
    opposite.insert(opposite.end(), {s, short(-s)});
  }
  write_wav(dir_ / "mono.wav", mono, 1000);
  write_wav(dir_ / "same.wav", same, 1000, 2);
  write_wav(dir_ / "opposite.wav", opposite, 1000, 2);

  const auto expected = detect_energy_spikes(dir_ / "mono.wav");
  // Without this, a detector that finds nothing would pass the comparison with the second file.
  ASSERT_EQ(expected.size(), 2u);
  expect_spikes(detect_energy_spikes(dir_ / "same.wav"), expected);
  EXPECT_TRUE(detect_energy_spikes(dir_ / "opposite.wav").empty());  // cancels to silence
}

// The spikes by the definition, from all samples in memory and each frame summed on its own.
std::vector<EnergySpike> spikes_computed_directly(const std::vector<double>& mono, int rate,
                                                  double window, double threshold) {
  // Truncates to whole samples. Frame k is centred on sample k * hop and reaches one hop to each
  // side, so neighbouring frames overlap by half.
  const auto hop = static_cast<int64_t>(window * rate);
  const int64_t count = int64_t(mono.size());
  const int64_t n = 1 + count / hop;
  std::vector<double> db(size_t(n), 0.0);
  for (int64_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (int64_t i = k * hop - hop; i < k * hop + hop; ++i)
      if (i >= 0 && i < count) sum += mono[size_t(i)] * mono[size_t(i)];
    // The divisor stays 2 * hop at the ends of the track, so samples outside it count as silence.
    // The 1e-6 floor puts digital silence at -120 dB instead of minus infinity.
    db[size_t(k)] = 20.0 * std::log10(std::max(std::sqrt(sum / double(2 * hop)), 1e-6));
  }
  // Population variance, divided by n. The input must vary in level, or sd is 0 and the scores are
  // undefined.
  double mean = 0.0, var = 0.0;
  for (double d : db) mean += d / double(n);
  for (double d : db) var += (d - mean) * (d - mean) / double(n);
  const double sd = std::sqrt(var);

  std::vector<EnergySpike> spikes;
  for (int64_t k = 0; k < n; ++k) {
    const double z = (db[size_t(k)] - mean) / sd;
    if (z < threshold) continue;
    // A run ends one window after the first quiet frame, or after the last frame if it reaches the
    // end. With a 1 s hop and window and 21 frames, a run ending at frame 5 gives 7.0 and one
    // ending at frame 20 gives 21.0.
    const double end = double(std::min(k + 1, n - 1) * hop) / rate + window;
    // The run continues only if the frame just before was flagged too; otherwise a new spike
    // starts, even when its start equals the previous end.
    if (!spikes.empty() && k > 0 && (db[size_t(k - 1)] - mean) / sd >= threshold) {
      spikes.back().end_time = end;
      spikes.back().peak_db = std::max(spikes.back().peak_db, db[size_t(k)]);
      spikes.back().z_score = std::max(spikes.back().z_score, z);
    } else {
      spikes.push_back({double(k * hop) / rate, end, db[size_t(k)], z});
    }
  }
  return spikes;
}

TEST_F(EnergyDetectionTest, StreamingMatchesFramesComputedDirectly) {
  // Noise with bursts, a hop that divides neither the read chunks nor the file; integer and
  // floating-point files, one and three channels.
  const int rate = 8000;
  const double window = 0.37;
  // 73234 samples are 24 hops of 2960 and 2194 left over, so the last frame is partly past the
  // end.
  const size_t frames = 9 * 8000 + 1234;
  for (int encoding : {SF_FORMAT_PCM_16, SF_FORMAT_FLOAT}) {
    for (int channels : {1, 3}) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", channels " +
                   std::to_string(channels));
      // Seeded anew for each combination, so the PCM and float runs with equal channel counts get
      // identical samples.
      std::mt19937 rng(11);
      std::normal_distribution<double> noise(0.0, 1.0);
      std::vector<short> interleaved;
      std::vector<double> mono;
      for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // Bursts of 0.3 s every 2.1 s, five in the 9.15 s, with a slow 30% swing so that frame
        // levels differ.
        const double amp =
            (std::fmod(t, 2.1) < 0.3 ? 9000.0 : 600.0) * (1.0 + 0.3 * std::sin(t));
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
          // Clamped first because converting an out-of-range double to short is undefined. The
          // reference signal is summed from this truncated value, so it equals what the file
          // holds.
          const short v = short(std::clamp(noise(rng) * amp, -32768.0, 32767.0));
          interleaved.push_back(v);
          sum += v / 32768.0;
        }
        mono.push_back(sum / channels);
      }
      const fs::path wav = dir_ / "noise.wav";
      write_wav(wav, interleaved, rate, channels, encoding);

      const auto want = spikes_computed_directly(mono, rate, window, 0.8);
      // The standard leaves the algorithm of normal_distribution open, so the samples can differ
      // between libraries; this makes sure there are still several spikes to compare.
      ASSERT_GE(want.size(), 3u);
      expect_spikes(detect_energy_spikes(wav, window, 0.8), want);
    }
  }
}

TEST_F(EnergyDetectionTest, FindsTheBurstInAnExtractedStyleWav) {
  // 16 kHz mono 16-bit as extraction writes it: a quiet tone, loud from 5 s to 6 s. The default
  // hop is 16000 samples, so frames sit on whole seconds; frames 5 and 6 both hold the burst.
  const fs::path wav = dir_ / "audio.wav";
  // The single quotes are for ffmpeg's filter parser, which would otherwise split the expression
  // at its commas.
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "aevalsrc='if(between(t,5,6),0.8,0.01)*sin(2*PI*440*t)':s=16000:d=10", "-ac", "1",
       "-acodec", "pcm_s16le", wav.string()});
  const auto spikes = detect_energy_spikes(wav);
  ASSERT_EQ(spikes.size(), 1u);
  EXPECT_DOUBLE_EQ(spikes[0].start_time, 5.0);
  EXPECT_DOUBLE_EQ(spikes[0].end_time, 8.0);
  // One factor of sqrt(2) is the RMS of a sine, the other comes from the burst filling half the
  // frame: 0.4, or about -7.96 dB.
  EXPECT_NEAR(spikes[0].peak_db, db_of_rms(0.8 / std::sqrt(2.0) / std::sqrt(2.0)), 0.1);
  // 11 frames with 2 loud. The first and last frames are half outside the track and so about 3 dB
  // quieter than the other quiet ones, which moves the score slightly and needs the wider
  // tolerance.
  EXPECT_NEAR(spikes[0].z_score, std::sqrt(9.0 / 2.0), 0.01);
}

TEST_F(EnergyDetectionTest, UnreadableFilesAndZeroHopsAreClearErrors) {
  const fs::path wav = dir_ / "ok.wav";
  write_wav(wav, blocks("..X..", 16000), 16000);
  const fs::path text = dir_ / "audio.wav";
  test::write_file(text, "RIFF but not really");

  struct Case {
    fs::path path;
    double window;
    std::string expected;
  };
  // A window of 0.00005 s is 0.8 samples at 16 kHz, which truncates to a hop of zero. NaN needs
  // its own case because ordinary comparisons with it are false.
  const std::vector<Case> cases{
      {dir_ / "missing.wav", 1.0, "cannot read WAV " + (dir_ / "missing.wav").string()},
      {text, 1.0, "cannot read WAV " + text.string()},
      {wav, 0.00005, "loudness window of 5e-05 s is shorter than one sample"},
      {wav, 0.0, "loudness window of 0 s is shorter than one sample"},
      {wav, -1.0, "loudness window of -1 s is shorter than one sample"},
      {wav, std::nan(""), "loudness window of nan s is shorter than one sample"},
      {wav, 1e300, "loudness window of 1e+300 s is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      detect_energy_spikes(c.path, c.window, 1.8);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // rfind from position 0 can match only at the start, so this is a prefix test and the
      // message may go on with more detail.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
  }
  // One sample per hop is still a window.
  EXPECT_NO_THROW(detect_energy_spikes(wav, 1.5 / 16000, 1.8));
}

TEST_F(EnergyDetectionTest, JsonFormIsFixedAndReadsBackExactly) {
  EXPECT_EQ(spikes_to_json({}), "[]");
  // Pins member order, indentation and the ".0" on whole numbers; a change in any of them fails
  // here.
  EXPECT_EQ(spikes_to_json({{12.0, 13.0, -31.52734375, 2.5}, {40.0, 42.0, -6.0, 1.8}}),
            "[\n"
            "  {\n"
            "    \"start_time\": 12.0,\n"
            "    \"end_time\": 13.0,\n"
            "    \"peak_db\": -31.52734375,\n"
            "    \"z_score\": 2.5\n"
            "  },\n"
            "  {\n"
            "    \"start_time\": 40.0,\n"
            "    \"end_time\": 42.0,\n"
            "    \"peak_db\": -6.0,\n"
            "    \"z_score\": 1.8\n"
            "  }\n"
            "]");

  const fs::path wav = dir_ / "noise.wav";
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> sample(-3000, 3000);
  std::vector<short> s(30 * 1000);
  // Seconds 3, 10, 17 and 24 are eight times louder. The peak of 24000 still fits a short.
  for (size_t i = 0; i < s.size(); ++i) s[i] = short(sample(rng) * (i / 1000 % 7 == 3 ? 8 : 1));
  write_wav(wav, s, 1000);
  const auto spikes = detect_energy_spikes(wav, 0.7, 1.0);
  ASSERT_FALSE(spikes.empty());
  const auto back = spikes_from_json(spikes_to_json(spikes));
  ASSERT_EQ(back.size(), spikes.size());
  for (size_t i = 0; i < spikes.size(); ++i) {
    // Exact equality on purpose: the text must carry enough digits to restore each double bit for
    // bit.
    EXPECT_EQ(back[i].start_time, spikes[i].start_time);
    EXPECT_EQ(back[i].end_time, spikes[i].end_time);
    EXPECT_EQ(back[i].peak_db, spikes[i].peak_db);
    EXPECT_EQ(back[i].z_score, spikes[i].z_score);
  }
}

TEST_F(EnergyDetectionTest, ReadingJsonRequiresEveryMember) {
  // Whole numbers without a decimal point must be accepted as well.
  const std::string good = R"({"start_time": 1, "end_time": 2.5, "peak_db": -3, "z_score": 2})";
  const auto one = spikes_from_json("[" + good + "]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].end_time, 2.5);
  EXPECT_EQ(one[0].peak_db, -3.0);

  // Spikes are numbered from 0 in the messages; putting a good one first shows that the index
  // moves on.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "not valid JSON"},
      {"[{\"start_time\": 1,", "not valid JSON"},
      {"{}", "expected a JSON array"},
      {"[" + good + ", 5]", "loudness spike 1: expected an object"},
      {R"([{"start_time": 1, "end_time": 2, "z_score": 2}])",
       "loudness spike 0: member \"peak_db\" is missing"},
      {"[" + good + R"(, {"start_time": 1, "end_time": "2", "peak_db": -3, "z_score": 2}])",
       "loudness spike 1: member \"end_time\" is not a number"},
      {R"([{"start_time": null, "end_time": 2, "peak_db": -3, "z_score": 2}])",
       "loudness spike 0: member \"start_time\" is not a number"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    try {
      spikes_from_json(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnwick
