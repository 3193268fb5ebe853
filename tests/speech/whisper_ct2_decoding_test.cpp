// Decoding on the real network against CTranslate2's outputs for the tiny reference model:
// the logits after the suppression and timestamp rules, greedy and beam-5 results, language
// detection, the no-speech probability and the word-alignment path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "decoding/alignment.h"
#include "decoding/rules.h"
#include "decoding/search.h"
#include "decoding/transcriber.h"
#include "speech/reference_case.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;
namespace dec = tarnwick::speech::decoding;

namespace {

// Allowed differences for one compute type. `compute` also picks the model and the reference
// files, so it must match the suffix in their names.
struct Tolerance {
  const char* compute;
  float logits;     // raw logit values
  float score;      // normalised scores
  float language;   // probabilities
  float log_prob;   // alignment token log-probabilities
  int frames;       // alignment path, per text row start
};

// float32 agrees to float rounding; int8 to the quantisation noise CTranslate2 itself shows.
const Tolerance TOLERANCES[] = {
    {"float32", 5e-4f, 1e-5f, 1e-4f, 2e-3f, 0},
    {"int8", 0.25f, 5e-3f, 1e-2f, 0.3f, 2},
};

// The settings the reference outputs are compared under; the logits test and the search test share
// them, so a change here affects both.
dec::RuleOptions reference_rules() {
  dec::RuleOptions r;
  r.suppress = {265, 266};
  r.suppress_begin = {32, 261};
  r.max_initial_timestamp_index = 50;
  return r;
}

// Runs each test once per entry of `TOLERANCES`, with the limits read through `GetParam()`.
class Ct2Decoding : public ::testing::TestWithParam<Tolerance> {
 protected:
  std::string compute() const { return GetParam().compute; }
  nlohmann::json tokens() const { return ReferenceCase::get().json("tokens_" + compute() + ".json"); }
};

}  // namespace

// Replays the forced run step by step and applies the rules to each row of raw logits. Both the
// set of masked ids and the values of the remaining ones must match the reference.
TEST_P(Ct2Decoding, StepLogitsAfterTheRulesMatchOnTheFiniteEntries) {
  const ReferenceCase& c = ReferenceCase::get();
  const ForcedRun run = c.forced_run(compute());
  const std::vector<float> expected = c.floats("steplogits_" + compute() + ".f32");
  const std::vector<int> greedy = tokens()["greedy"]["ids"];
  const auto& ids = c.model(compute())->vocabulary().ids();
  const size_t vocab = run.rows[0].size();
  for (size_t step = 0; step < run.rows.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // A copy, because `apply_rules` changes the logits in place.
    std::vector<float> row = run.rows[step];
    // The history at a step is the greedy tokens before it: empty at step 0, the first token alone
    // at step 1. The rules depend on this history.
    const std::vector<int32_t> sampled(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(step));
    dec::apply_rules(row, sampled, ids, reference_rules());
    int finite = 0;
    float worst = 0;
    for (size_t v = 0; v < vocab; ++v) {
      const float e = expected[step * vocab + v];
      // The reference marks a masked id with a huge negative finite number, while `apply_rules`
      // writes infinity, so the two are compared as flags and left out of the value comparison.
      const bool masked = e <= -3.0e38f;
      ASSERT_EQ(std::isinf(row[v]), masked) << "id " << v;
      if (!masked) {
        ++finite;
        worst = std::max(worst, std::fabs(row[v] - e));
      }
    }
    EXPECT_LT(worst, GetParam().logits);
    // At step 0 only the timestamps with index 0 to 50 remain, which makes 51. Fixed counts also
    // catch a row where nearly everything is masked and the value check would pass with little to
    // compare.
    EXPECT_EQ(finite, step == 0 ? 51 : step == 1 ? 268 : 1767);
  }
}

TEST_P(Ct2Decoding, GreedyAndBeamSearchGiveTheReferenceHypotheses) {
  const ReferenceCase& c = ReferenceCase::get();
  const auto model = c.model(compute());
  dec::SessionSource source(model, 2);
  // The audio must be encoded before the search is built on this source and decodes from it.
  source.encode(c.window());
  dec::WindowSearch search(source, {262, 263, 266}, 0, model->vocabulary().ids().no_speech);
  dec::SearchOptions o;
  o.rules = reference_rules();
  o.max_steps = 30;
  std::mt19937_64 rng(1);
  const nlohmann::json expected = tokens();

  o.beam_size = 1;
  const dec::DecodeResult greedy = search.decode(0.0f, o, model->vocabulary().ids(), rng);
  EXPECT_EQ(greedy.best.tokens, expected["greedy"]["ids"].get<std::vector<int32_t>>());
  EXPECT_NEAR(greedy.best.score, expected["greedy"]["score"].get<float>(), GetParam().score);
  // The margin is 5% of the expected probability, plus a tiny absolute part for values near zero:
  // an expected 0.02 allows about 0.001.
  EXPECT_NEAR(greedy.no_speech_prob, expected["no_speech_prob"].get<float>(), 1e-9 + 0.05 * expected["no_speech_prob"].get<double>());

  // The same prompt state serves the second decode (no prompt rerun).
  o.beam_size = 5;
  const dec::DecodeResult beam = search.decode(0.0f, o, model->vocabulary().ids(), rng);
  const auto& hyps = expected["beam5_num_hypotheses5"];
  ASSERT_EQ(beam.all.size(), hyps.size());
  // Hypotheses are compared place by place, so their ranking has to match as well as their tokens.
  for (size_t i = 0; i < hyps.size(); ++i) {
    SCOPED_TRACE("hypothesis " + std::to_string(i));
    EXPECT_EQ(beam.all[i].tokens, hyps[i]["ids"].get<std::vector<int32_t>>());
    EXPECT_NEAR(beam.all[i].score, hyps[i]["score"].get<float>(), GetParam().score);
  }
  EXPECT_EQ(beam.best.tokens, expected["beam5"]["ids"].get<std::vector<int32_t>>());
  // The beam width must not affect this probability.
  EXPECT_FLOAT_EQ(beam.no_speech_prob, greedy.no_speech_prob);
}

TEST_P(Ct2Decoding, LanguageDetection) {
  const ReferenceCase& c = ReferenceCase::get();
  const auto model = c.model(compute());
  dec::SessionSource source(model, 2);
  source.encode(c.window());
  const dec::ModelFacts facts{model->vocabulary(), model->config(), model->dims().n_text_ctx, 3000, 80};
  const auto got = dec::language_probabilities(source, facts);
  const auto expected = c.json("lang_" + compute() + ".json")["results"];
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Names come back bare, such as "en", and the reference spells them as tokens, "<|en|>".
    // Comparing by index checks the order too.
    EXPECT_EQ("<|" + got[i].first + "|>", expected[i]["token"].get<std::string>());
    EXPECT_NEAR(got[i].second, expected[i]["prob"].get<float>(), GetParam().language);
  }
}

TEST_P(Ct2Decoding, AlignmentPathAndTokenProbabilities) {
  const ReferenceCase& c = ReferenceCase::get();
  const auto model = c.model(compute());
  const nlohmann::json a = c.json("align_" + compute() + ".json");
  const std::vector<int32_t> text = a["text_tokens"];
  // Four prompt tokens take positions 0 to 3, so `text[i]` sits at position 4 + i, with the
  // closing token 261 after the text.
  std::vector<int32_t> seq = {262, 263, 266, 270};
  seq.insert(seq.end(), text.begin(), text.end());
  seq.push_back(261);
  dec::SessionSource source(model, 2);
  source.encode(c.window());
  const auto& heads = model->config().alignment_heads;
  const auto pass = source.full_pass(seq, heads);
  const int vocab = model->dims().n_vocab;
  const std::vector<double> probs = a["text_token_probs"];
  for (size_t i = 0; i < text.size(); ++i) {
    // Logits at one position predict the token at the next, so the row for `text[i]` at 4 + i is 3
    // + i.
    const float* row = pass.logits.data() + (3 + i) * vocab;
    // A log-softmax over ids 0 to 260 only. Subtracting the largest logit first keeps `exp` from
    // overflowing and makes the sum at least 1, so its logarithm is defined.
    double top = -1e30, sum = 0;
    for (int v = 0; v < 261; ++v) top = std::max(top, double{row[v]});
    for (int v = 0; v < 261; ++v) sum += std::exp(row[v] - top);
    const double log_p = row[text[i]] - top - std::log(sum);
    EXPECT_NEAR(log_p, std::log(probs[i]), GetParam().log_prob) << "token " << i;
  }
  const auto path = dec::attention_path(pass.attention, static_cast<int>(heads.size()), static_cast<int>(seq.size()),
                                        model->dims().n_audio_ctx, 1500, 3, static_cast<int>(text.size()) + 1, 7);
  const std::vector<std::pair<int, int>> expected = a["alignments"];
  // Each text row's first frame, the word times the path gives.
  auto starts = [](const std::vector<std::pair<int, int>>& p) {
    // A frame is kept when its row number equals the count so far, which is the first time that
    // row appears. The path (0,0) (0,5) (1,10) gives 0, 10. This relies on rows starting at 0 and
    // none being skipped.
    std::vector<int> s;
    for (const auto& [row, frame] : p)
      if (static_cast<int>(s.size()) == row) s.push_back(frame);
    return s;
  };
  const auto got_starts = starts(path), want_starts = starts(expected);
  ASSERT_EQ(got_starts.size(), want_starts.size());
  for (size_t i = 0; i < got_starts.size(); ++i) EXPECT_LE(std::abs(got_starts[i] - want_starts[i]), GetParam().frames) << "row " << i;
  // The whole path is compared only where no frame of difference is allowed, which is float32;
  // int8 may move a row start by up to two frames.
  if (GetParam().frames == 0) {
    EXPECT_EQ(path, expected);
  }
}

// The compute type becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ComputeTypes, Ct2Decoding, ::testing::ValuesIn(TOLERANCES),
                         [](const auto& info) { return std::string(info.param.compute); });

// The public entry point on the real network: whatever random weights say, segments and words
// stay inside the audio and in order, progress comes per window, and a stop is honoured.
TEST(Transcribe, SegmentsAndWordsStayInsideTheAudioInOrder) {
  const ReferenceCase& c = ReferenceCase::get();
  // 680000 samples, longer than one 30 s window, so more than one progress call is expected.
  std::vector<float> samples(static_cast<size_t>(16000 * 42.5));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // A tone that swells and fades, with noise from a fixed seed so that each run gets the same
  // input.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0002f * static_cast<float>(i)) + noise(rng);
  speech::TranscribeOptions o;
  o.max_new_tokens = 24;
  o.threads = 1;  // steps of a tiny model are too short to share
  std::vector<double> progress;
  const speech::Transcript t = speech::transcribe(c.model("int8"), samples, o, [&](const speech::Progress& p) {
    progress.push_back(p.done_seconds);
    EXPECT_DOUBLE_EQ(p.total_seconds, 42.5);
    // Returning true lets the transcription go on; the second call below returns false to stop it.
    return true;
  });
  EXPECT_FALSE(t.stopped);
  EXPECT_EQ(t.language, "en");
  EXPECT_GT(t.language_probability, 0.5f);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 42.5);
  // Carries the end of the previous segment: the next may start exactly there but not earlier.
  double last = 0;
  for (const auto& s : t.segments) {
    EXPECT_LE(last, s.start);
    EXPECT_LE(s.start, s.end);
    EXPECT_LE(s.end, 42.5);
    for (const auto& w : s.words) {
      EXPECT_LE(s.start, w.start);
      EXPECT_LE(w.start, w.end);
      EXPECT_LE(w.end, s.end);
      EXPECT_GE(w.probability, 0.0f);
      EXPECT_LE(w.probability, 1.0f);
    }
    last = s.end;
  }

  int windows = 0;
  const speech::Transcript stopped = speech::transcribe(c.model("int8"), samples, o, [&](const speech::Progress&) {
    ++windows;
    return false;
  });
  EXPECT_TRUE(stopped.stopped);
  // The callback runs once, so no further window was reported after it asked to stop.
  EXPECT_EQ(windows, 1);
}
