/*
 * Runs the PocketSphinx engine on speech made by espeak-ng, on silence and tones from ffmpeg, and
 * on recorded prompts stitched together with known pauses. Each test writes a WAV file into its
 * own temporary directory and hands it to one engine shared by the suite, then checks the
 * segments, word times and progress that come back. Recognition is judged by loose bounds, since a
 * model does not hear each word right, while the order of word times is checked strictly. The
 * espeak-ng and ffmpeg programs must be installed.
 */
#include "app/speech/pocketsphinx_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "support/recorded_speech.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const SENTENCES[] = {
    "I would like a cup of coffee please.",
    "The weather is very nice today.",
    "We are going to the store to buy some food.",
};

// Resamples whatever espeak-ng or lavfi wrote to the form the audio extraction produces.
void to_16k_mono(const fs::path& in, const fs::path& out) {
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in.string(), "-ar", "16000", "-ac", "1",
       "-c:a", "pcm_s16le", out.string()});
}

// The three sentences, spoken with 1.5 s pauses between them.
fs::path make_speech(const fs::path& dir) {
  // The -m option makes espeak-ng read the markup, so each break becomes real silence, and that
  // silence is what later splits the transcript into one segment per sentence.
  std::string ssml = "<speak>";
  for (const char* s : SENTENCES) ssml += std::string(s) + " <break time=\"1500ms\"/> ";
  ssml += "</speak>";
  const fs::path raw = dir / "speech-22k.wav";
  // A female variant of the US voice: the model recognises it far better than the default.
  run({"espeak-ng", "-m", "-v", "en-us+f2", "-s", "150", "-w", raw.string(), ssml});
  const fs::path wav = dir / "speech.wav";
  to_16k_mono(raw, wav);
  return wav;
}

// Brings the sentences into the form the engine reports: "please." becomes "please" and "The"
// becomes "the". Repeated words stay in the list, 24 in all, because the comparison counts them.
std::vector<std::string> spoken_words() {
  std::vector<std::string> out;
  for (const char* s : SENTENCES) {
    std::istringstream in(s);
    for (std::string w; in >> w;) {
      std::string plain;
      for (char c : w) {
        if (std::isalpha(static_cast<unsigned char>(c))) plain += static_cast<char>(std::tolower(c));
      }
      out.push_back(plain);
    }
  }
  return out;
}

// The model is loaded once for the suite, so the tests share engine_ and each call must leave it
// fit for the next. dir_ is new for each test, because the framework builds a fresh fixture object
// every time.
class PocketsphinxEngineTest : public ::testing::Test {
 protected:
  // release() hands over ownership to the raw pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { engine_ = load_pocketsphinx_engine(default_pocketsphinx_model_dir()).release(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  static SpeechEngine* engine_;
  test::TempDir dir_;
};
SpeechEngine* PocketsphinxEngineTest::engine_ = nullptr;

TEST_F(PocketsphinxEngineTest, RecognisesSynthesisedSpeechWithWordTimes) {
  const fs::path wav = make_speech(dir_.path());
  const double duration = get_duration_seconds(wav);
  std::vector<double> progress;
  const Transcript t = engine_->transcribe(wav, [&](double f) { progress.push_back(f); });

  // One segment per sentence: the pauses split them.
  ASSERT_EQ(t.segments.size(), 3u) << transcript_to_json(t);

  std::map<std::string, int> heard;
  // Kept across segments and not reset for each one, so a word that starts before the previous
  // segment has ended fails as well.
  double previous_end = 0.0;
  for (const TranscriptSegment& segment : t.segments) {
    ASSERT_FALSE(segment.words.empty());
    std::string text;
    for (const Word& w : segment.words) {
      EXPECT_GE(w.start, previous_end) << w.text;
      EXPECT_LT(w.start, w.end) << w.text;
      EXPECT_LE(w.end, duration) << w.text;
      previous_end = w.end;
      // " word": a leading space, no filler tokens, no "(2)" pronunciation marks
      EXPECT_THAT(w.text, ::testing::MatchesRegex(" [a-z']+")) << w.text;
      text += w.text;
      ++heard[w.text.substr(1)];
    }
    EXPECT_EQ(segment.text, text);
    EXPECT_EQ(segment.start, segment.words.front().start);
    EXPECT_EQ(segment.end, segment.words.back().end);
  }

  const std::vector<std::string> spoken = spoken_words();
  int recognised = 0;
  // Each heard word is used up by one match: "the" is spoken twice and scores twice only if it was
  // heard twice. The order of the words does not matter here.
  for (const std::string& w : spoken) {
    if (heard[w] > 0) {
      --heard[w];
      ++recognised;
    }
  }
  // At least half must be recognised, 12 of the 24 words. Doubling the count avoids rounding in an
  // integer division.
  EXPECT_GE(recognised * 2, static_cast<int>(spoken.size())) << transcript_to_json(t);

  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.front(), 0.0);
  // The exact 1.0 matters: the last report has to say finished, not nearly finished.
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_LE(progress.size(), 110u);  // stepped, not once per block
}

TEST_F(PocketsphinxEngineTest, SilenceGivesNoSegments) {
  const fs::path raw = dir_ / "silence-raw.wav";
  // Stereo on purpose: the engine mixes channels down itself.
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "anullsrc=r=16000:cl=stereo", "-t", "3", "-c:a", "pcm_s16le", raw.string()});
  std::vector<double> progress;
  const Transcript t = engine_->transcribe(raw, [&](double f) { progress.push_back(f); });
  EXPECT_TRUE(t.segments.empty()) << transcript_to_json(t);
  // Silence still gives a well-formed document with an empty list, so a reader needs no special
  // case for it.
  EXPECT_EQ(transcript_to_json(t), "{\n  \"segments\": []\n}");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(PocketsphinxEngineTest, UnreadableInputFailsNamingTheFile) {
  const fs::path missing = dir_ / "missing.wav";
  try {
    // An empty callback is allowed: the call must work, or fail for its own reason, without anyone
    // listening for progress.
    engine_->transcribe(missing, {});
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot open " + missing.string()));
  }

  // 44.1 kHz audio is refused and not resampled, which is why make_speech converts its file to 16
  // kHz first. The message must give both the file and the rate found.
  const fs::path cd_rate = dir_ / "44k.wav";
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=44100",
       "-t", "0.5", "-c:a", "pcm_s16le", cd_rate.string()});
  try {
    engine_->transcribe(cd_rate, {});
    ADD_FAILURE() << "no error for 44.1 kHz audio";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(cd_rate.string()));
    EXPECT_THAT(e.what(), HasSubstr("44100 Hz"));
  }

  // The engine is still usable after a failed call.
  const fs::path text = dir_ / "not-audio.wav";
  // Unlike the missing file, this one opens; its five bytes are no WAV header, so the failure has
  // to come from reading the contents.
  test::write_file(text, "hello");
  EXPECT_THROW(engine_->transcribe(text, {}), std::runtime_error);
}

TEST_F(PocketsphinxEngineTest, CallAbandonedHalfWayLeavesTheEngineUsable) {
  const fs::path wav = dir_ / "silence.wav";
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
       "-t", "2", "-c:a", "pcm_s16le", wav.string()});
  // The job gives up (shutdown, store failure) from inside its progress callback.
  auto give_up = [](double f) {
    // Throws at the first report above 0.3, so transcribe is left by an exception while part of
    // the audio is still unread.
    if (f > 0.3) throw std::runtime_error("job cancelled");
  };
  EXPECT_THROW(engine_->transcribe(wav, give_up), std::runtime_error);
  std::vector<double> progress;
  // The same file on the same engine must now run to 1.0 and still give no segments, so anything
  // left over from the abandoned call would show here.
  EXPECT_TRUE(engine_->transcribe(wav, [&](double f) { progress.push_back(f); }).segments.empty());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

// Real studio recordings (synthetic speech never showed this): two sentences with a short
// pause between them are heard as one utterance, and each word must keep its own place in
// it instead of being timed from the later sentence's start.
TEST_F(PocketsphinxEngineTest, RecordedSentencesWithShortPausesKeepTheirWordTimes) {
  const std::vector<test::RecordedPrompt> prompts = {
      test::recorded_prompt("agent-alreadyon"), test::recorded_prompt("agent-user"),
      test::recorded_prompt("auth-incorrect"), test::recorded_prompt("cannot-complete-as-dialed")};
  // Three pauses for the gaps between four prompts: the first two and the last two are close
  // together, with a long gap in the middle.
  const std::vector<double> pauses = {0.3, 1.5, 0.3};
  const test::StitchedRecording rec = test::stitch_prompts(prompts, pauses);
  const fs::path wav = dir_ / "recorded.wav";
  test::write_wav16k(wav, rec.samples);

  const Transcript t = engine_->transcribe(wav, {});
  const test::RecordedScore score = test::score_transcript(rec, t);
  EXPECT_EQ(score.empty, 0u) << score.report() << "\n" << transcript_to_json(t);
  // Each word counted as correct must also count as placed, so a right word at the wrong time
  // fails even when the error rate is good.
  EXPECT_EQ(score.placed, score.correct) << score.report() << "\n" << transcript_to_json(t);
  EXPECT_LT(score.mean_start_error, 0.3) << score.report();
  EXPECT_LT(score.words.error_rate(), 0.35) << score.report() << "\n" << transcript_to_json(t);
  double previous_end = 0;
  for (const TranscriptSegment& segment : t.segments) {
    for (const Word& w : segment.words) {
      EXPECT_GE(w.start, previous_end) << w.text;
      EXPECT_LE(w.end, rec.seconds()) << w.text;
      previous_end = w.end;
    }
  }
}

// A loose bound on the error rate over a spread of real prompts, with short and long pauses;
// build/bench_speech_wer measures the whole set.
TEST_F(PocketsphinxEngineTest, RecordedPromptsAreMostlyHeardRight) {
  const std::vector<test::RecordedPrompt> all = test::recorded_prompts();
  // This also protects the loop below: with fewer than 16 prompts its step would be 0 and it would
  // not end.
  ASSERT_GT(all.size(), 100u) << "install asterisk-core-sounds-en-g722 and asterisk-core-sounds-en";
  std::vector<test::RecordedPrompt> some;
  // Takes prompts evenly over the whole list instead of the first few: with 160 of them the step
  // is 10 and 16 are chosen.
  for (size_t i = 0; i < all.size(); i += all.size() / 16) some.push_back(all[i]);
  const std::vector<double> pauses = {0.3, 1.5};
  const test::StitchedRecording rec = test::stitch_prompts(some, pauses);
  const fs::path wav = dir_ / "prompts.wav";
  test::write_wav16k(wav, rec.samples);
  const Transcript t = engine_->transcribe(wav, {});
  const test::RecordedScore score = test::score_transcript(rec, t);
  EXPECT_LT(score.words.error_rate(), 0.30) << score.report() << "\n" << transcript_to_json(t);
  EXPECT_EQ(score.empty, 0u) << score.report();
  // Nine in ten correct words must be placed, for example 45 of 50, which is looser than the short
  // test above that demands every one.
  EXPECT_GE(score.placed * 10, score.correct * 9) << score.report();
}

// A plain TEST under its own suite name, since GoogleTest does not allow TEST and TEST_F in one
// suite; it also needs no loaded engine.
TEST(PocketsphinxEngineLoad, MissingModelFileIsNamed) {
  test::TempDir tmp;
  try {
    load_pocketsphinx_engine(tmp.path());
    ADD_FAILURE() << "no error for an empty model directory";
  } catch (const std::runtime_error& e) {
    // The error has to give the full path of the missing file and also "pocketsphinx-en-us", so
    // that the user learns what to install.
    EXPECT_THAT(e.what(), HasSubstr((tmp / "en-us" / "mdef").string()));
    EXPECT_THAT(e.what(), HasSubstr("pocketsphinx-en-us"));
  }
}

}  // namespace
}  // namespace tarnwick
