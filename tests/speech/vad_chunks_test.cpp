/*
 * Checks how speech probabilities become ranges of samples to keep, how those ranges are joined
 * into a shorter recording, and how times in it are mapped back to the original. The first two
 * tests use small hand-made input whose results can be worked out exactly; the last runs the voice
 * detection model on a generated recording and needs the model file on disk. The same chunks must
 * go to collect_chunks and SpeechTimeMap, since the map's times refer to the speech joined from
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "speech/speech_test_support.h"
#include "speech/vad.h"
#include "speech/vad_test_support.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;
using speech::SpeechChunk;

namespace tarnwick::speech {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// SpeechChunk. The brackets show that the end is not part of the chunk.
void PrintTo(const SpeechChunk& c, std::ostream* os) {
  *os << "[" << c.start << ", " << c.end << ")";
}
}  // namespace tarnwick::speech

namespace {

// Window probabilities from runs of (windows, probability).
std::vector<float> runs(std::initializer_list<std::pair<int, float>> parts) {
  // For example, {{10, 0.1f}, {2, 0.9f}} gives 12 values: ten of 0.1, then two of 0.9.
  std::vector<float> p;
  for (auto [n, v] : parts) p.insert(p.end(), static_cast<size_t>(n), v);
  return p;
}

}  // namespace

// Sample positions: window i starts at 512·i; padding 6400 samples, minimum silence 32000.
TEST(VadChunks, FollowTheThresholdsSilenceAndPadding) {
  struct Case {
    std::string name;
    std::vector<float> probs;
    int64_t total;
    std::vector<SpeechChunk> want;
    speech::VadOptions options = {};
  };
  // 200 ms is 3200 samples at 16 kHz, so the gap of 10 windows (5120 samples) splits the speech,
  // which the default of 32000 would not.
  speech::VadOptions short_silence;
  short_silence.min_silence_duration_ms = 200;
  // 250 ms is 4000 samples, so a burst of one window (512) is dropped while one of 20 windows
  // (10240) stays.
  speech::VadOptions min_speech;
  min_speech.min_speech_duration_ms = 250;
  // In "one burst", windows 10 to 19 cover samples 5120 to 10240; padding gives -1280, held at 0,
  // and 16640. In the shared gap, speech ends at 10240 and resumes at 15360, too close for 6400 on
  // each side, so both chunks meet halfway at 12800. A total of 51100 is less than 100 full
  // windows (51200), which shows that the end is held to the recording's length.
  const std::vector<Case> cases = {
      {"no speech", runs({{200, 0.1f}}), 102400, {}},
      {"all speech", runs({{100, 0.9f}}), 51200, {{0, 51200}}},
      {"one burst: ends where silence began",
       runs({{10, 0.1f}, {10, 0.9f}, {180, 0.1f}}),
       102400,
       {{0, 16640}}},
      {"1.5 s of silence stays",
       runs({{100, 0.1f}, {10, 0.9f}, {47, 0.1f}, {10, 0.9f}, {233, 0.1f}}),
       204800,
       {{44800, 91904}}},
      {"3 s of silence goes, less the padding",
       runs({{100, 0.1f}, {10, 0.9f}, {94, 0.1f}, {10, 0.9f}, {186, 0.1f}}),
       204800,
       {{44800, 62720}, {98048, 115968}}},
      {"a gap under two paddings is shared",
       runs({{10, 0.1f}, {10, 0.9f}, {10, 0.1f}, {10, 0.9f}, {60, 0.1f}}),
       51200,
       {{0, 12800}, {12800, 26880}},
       short_silence},
      {"between the thresholds is still speech",
       runs({{10, 0.1f}, {10, 0.9f}, {100, 0.4f}, {180, 0.1f}}),
       153600,
       {{0, 67840}}},
      {"speech again before 2 s resets the end",
       runs({{10, 0.1f}, {10, 0.9f}, {30, 0.1f}, {10, 0.9f}, {240, 0.1f}}),
       153600,
       {{0, 37120}}},
      {"speech to the end of the recording", runs({{10, 0.1f}, {90, 0.9f}}), 51100, {{0, 51100}}},
      {"a short trailing silence is kept",
       runs({{10, 0.1f}, {60, 0.9f}, {30, 0.1f}}),
       51100,
       {{0, 51100}}},
      {"bursts shorter than the minimum speech go",
       runs({{10, 0.1f}, {1, 0.9f}, {100, 0.1f}, {20, 0.9f}, {100, 0.1f}}),
       118272,
       {{50432, 73472}},
       min_speech},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech::speech_chunks(c.probs, c.total, c.options), c.want);
  }
}

TEST(VadChunks, ConcatenateAndMapTimesBack) {
  std::vector<float> samples(100);
  // Each sample holds its own index, so a value in the joined speech tells where it came from.
  std::iota(samples.begin(), samples.end(), 0.0f);
  const std::vector<SpeechChunk> few = {{10, 20}, {50, 55}};
  const std::vector<float> joined = speech::collect_chunks(samples, few);
  ASSERT_EQ(joined.size(), 15u);
  EXPECT_EQ(joined[0], 10.0f);
  EXPECT_EQ(joined[9], 19.0f);
  EXPECT_EQ(joined[10], 50.0f);
  EXPECT_EQ(joined[14], 54.0f);
  EXPECT_TRUE(speech::collect_chunks(samples, {}).empty());
  // The start is inside the 100 samples and the end one past them; this must throw, not be cut
  // short.
  const std::vector<SpeechChunk> outside = {{90, 101}};
  EXPECT_THROW(speech::collect_chunks(samples, outside), std::invalid_argument);

  // 1 s removed before the first chunk, 1 more before the second.
  const std::vector<SpeechChunk> chunks = {{16000, 32000}, {48000, 64000}};
  const speech::SpeechTimeMap map(chunks);
  struct Case {
    double t;
    bool is_end;
    size_t chunk;
    double original;
  };
  // The chunks are seconds 1 to 2 and 3 to 4, which become 0 to 1 and 1 to 2 when joined. Time 1.0
  // is on the seam: as a start it belongs to the second chunk (3.0), as an end to the first (2.0).
  // A time past the end uses the last chunk's shift, 5.0 + 2, and results are rounded to
  // hundredths.
  for (const Case& c : std::vector<Case>{{0.0, false, 0, 1.0},
                                         {0.5, false, 0, 1.5},
                                         {1.0, false, 1, 3.0},
                                         {1.0, true, 0, 2.0},
                                         {1.5, true, 1, 3.5},
                                         {5.0, false, 1, 7.0},
                                         {0.123456, false, 0, 1.12}}) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(map.chunk_index(c.t, c.is_end), c.chunk);
    EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.original);
  }
  // A word is kept whole on the side of its midpoint.
  EXPECT_EQ(map.original_word(0.9, 1.2), std::make_pair(2.9, 3.2));
  // The midpoint 0.95 is before the seam at 1.0, so both ends move by 1 s, although 2.1 is then
  // past the first chunk's end.
  EXPECT_EQ(map.original_word(0.8, 1.1), std::make_pair(1.8, 2.1));
  // The end is on the seam and is mapped as an end, giving 2.0 and not 3.0.
  EXPECT_EQ(map.original_segment(0.5, 1.0), std::make_pair(1.5, 2.0));

  // Without chunks there is nothing to shift by, so times come back unchanged.
  const speech::SpeechTimeMap none(std::vector<SpeechChunk>{});
  EXPECT_DOUBLE_EQ(none.original_time(3.25), 3.25);
}

// Four spoken phrases apart by 0.5, 2.5 and 6 s of silence (plus espeak-ng's own trailing
// silence). Only the longer silences lose their middle; every phrase comes back at its time.
TEST(VadChunks, SpokenPhrasesWithSilences) {
  ASSERT_TRUE(std::filesystem::exists(vad_model_path()))
      << vad_model_path() << ": run scripts/setup";
  const auto model = speech::VadModel::load(vad_model_path());
  test::TempDir dir;
  make_recordings({"--gapped", dir.path().string()});
  const Recording rec = read_recording(dir / "gapped.wav");
  const auto phrases = read_json(dir / "gapped.json")["phrases"];
  ASSERT_EQ(phrases.size(), 4u);
  std::vector<SpeechChunk> spoken;
  for (const auto& p : phrases)
    spoken.push_back({p["start"].get<int64_t>(), p["end"].get<int64_t>()});

  const auto total = static_cast<int64_t>(rec.samples.size());
  const auto chunks =
      speech::speech_chunks(speech::speech_probabilities(model, rec.samples), total);
  // The 0.5 s silence (8000 samples) is under the minimum of 32000, so the first two phrases share
  // a chunk.
  ASSERT_EQ(chunks.size(), 3u);
  // Gives the chunk that holds the whole phrase, or -1 when none does.
  const auto chunk_of = [&](const SpeechChunk& s) {
    for (size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i].start <= s.start && s.end <= chunks[i].end) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(chunk_of(spoken[0]), 0);
  EXPECT_EQ(chunk_of(spoken[1]), 0);
  EXPECT_EQ(chunk_of(spoken[2]), 1);
  EXPECT_EQ(chunk_of(spoken[3]), 2);
  // What goes is at most the silence less a padding on each side.
  const int64_t pad = 6400;
  // As phrases 0 and 1 share chunk 0, the cut before chunk k lies between phrases k and k + 1.
  for (int k : {1, 2}) {
    const int64_t removed = chunks[k].start - chunks[k - 1].end;
    const int64_t silence = spoken[k + 1].start - spoken[k].end;
    EXPECT_GT(removed, 0);
    EXPECT_LE(removed, silence - 2 * pad) << k;
  }

  // Each phrase, cut into four "words", at its place in the concatenated speech maps back
  // to its original time.
  const speech::SpeechTimeMap map(chunks);
  for (size_t i = 0; i < spoken.size(); ++i) {
    // Counts the samples cut ahead of the phrase: those before the first chunk, then each gap up
    // to its own chunk. Subtracting them gives its place in the joined speech.
    int64_t removed_before = chunks[0].start;
    for (int k = 1; k <= chunk_of(spoken[i]); ++k)
      removed_before += chunks[k].start - chunks[k - 1].end;
    const int64_t length = spoken[i].end - spoken[i].start;
    for (int w = 0; w < 4; ++w) {
      const int64_t start = spoken[i].start + length * w / 4;
      const int64_t end = spoken[i].start + length * (w + 1) / 4;
      const auto [s, e] =
          map.original_word((start - removed_before) / 16000.0, (end - removed_before) / 16000.0);
      // Rounding to hundredths can move a time by 0.005 s; the rest is room for floating-point
      // error.
      EXPECT_NEAR(s, start / 16000.0, 0.0051) << "phrase " << i << " word " << w;
      EXPECT_NEAR(e, end / 16000.0, 0.0051) << "phrase " << i << " word " << w;
    }
  }
  const std::vector<float> speech_only = speech::collect_chunks(rec.samples, chunks);
  // With 0.4 s kept on each side, the 2.5 s and 6 s silences lose about 1.7 s and 5.2 s, so a
  // limit of 5 s leaves some slack.
  EXPECT_LT(speech_only.size(), rec.samples.size() - 5 * 16000u);
}
