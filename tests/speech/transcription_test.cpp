#include "app/speech/transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "app/config.h"
#include "app/config_internal.h"
#include "app/speech/speech_engine.h"
#include "app/speech/transcription_internal.h"
#include "app/speech/whisper_engine.h"
#include "support/hub_stand_in.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;

Word word(double start, double end, const std::string& text) { return Word{start, end, text}; }

// Two segments: " Hello world." at 1.0-2.0, and " Good day" at 5.0-6.5 whose last word runs past
// the segment's end, as recognisers' word times sometimes do.
Transcript sample() {
  Transcript t;
  t.segments.push_back({1.0, 2.0, " Hello world.", {word(1.0, 1.4, " Hello"), word(1.5, 2.0, " world.")}});
  t.segments.push_back({5.0, 6.5, " Good day", {word(5.0, 5.5, " Good"), word(6.5, 6.9, " day")}});
  return t;
}

std::string texts(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += "[" + w.text + "]";
  return out;
}

TEST(TranscriptRange, KeepsOnlyWordsWhollyInside) {
  const Transcript t = sample();
  struct Case {
    double start, end;
    const char* expected;
  } cases[] = {
      {0.0, 10.0, "[ Hello][ world.][ Good][ day]"},
      {1.0, 2.0, "[ Hello][ world.]"},   // boundaries are inclusive
      {1.2, 2.0, "[ world.]"},           // starts inside " Hello"
      {1.0, 1.9, "[ Hello]"},            // ends inside " world."
      {1.41, 1.49, ""},                  // between two words
      {2.0, 5.0, ""},                    // touches both segments, holds no word
      // The first segment ends exactly at the range's start, so it is still searched; here a
      // word of it lies at that instant.
      {6.5, 7.0, "[ day]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(t.words_in_range(c.start, c.end)), c.expected) << c.start << ".." << c.end;
  }
}

TEST(TranscriptRange, SegmentEndingExactlyAtStartIsSearched) {
  Transcript t;
  // Word times run past the segment end (5.0), which is what makes the rule visible.
  t.segments.push_back({4.0, 5.0, " late", {word(5.0, 5.3, " late")}});
  EXPECT_EQ(texts(t.words_in_range(5.0, 6.0)), "[ late]");
  t.segments[0].end = 4.999;  // now it ends before the range: skipped whatever its words say
  EXPECT_EQ(texts(t.words_in_range(5.0, 6.0)), "");
}

TEST(TranscriptRange, TextInRangeJoinsStrippedWordsWithSingleSpaces) {
  const Transcript t = sample();
  EXPECT_EQ(t.text_in_range(1.0, 2.0), "Hello world.");
  EXPECT_EQ(t.text_in_range(0.0, 10.0), "Hello world. Good day");
  EXPECT_EQ(t.text_in_range(3.0, 4.0), "");
  Transcript padded;
  padded.segments.push_back({0.0, 2.0, "", {word(0.0, 1.0, "  a\t"), word(1.0, 2.0, "b ")}});
  EXPECT_EQ(padded.text_in_range(0.0, 2.0), "a b");
}

TEST(TranscriptJson, ExactForm) {
  Transcript t;
  t.segments.push_back({0.5, 1.25, " Hi", {word(0.5, 1.25, " Hi")}});
  t.segments.push_back({2.0, 3.0, " (music)", {}});
  EXPECT_EQ(transcript_to_json(t),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"start\": 0.5,\n"
            "      \"end\": 1.25,\n"
            "      \"text\": \" Hi\",\n"
            "      \"words\": [\n"
            "        {\n"
            "          \"start\": 0.5,\n"
            "          \"end\": 1.25,\n"
            "          \"text\": \" Hi\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"start\": 2.0,\n"
            "      \"end\": 3.0,\n"
            "      \"text\": \" (music)\",\n"
            "      \"words\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(transcript_to_json(Transcript{}), "{\n  \"segments\": []\n}");
  EXPECT_TRUE(transcript_from_json("{\"segments\": []}").segments.empty());
}

TEST(TranscriptJson, RoundTripOutsideLatin1IsByteIdentical) {
  Transcript t;
  t.segments.push_back({0.1, 2.345678901234, " こんにちは世界 🎉",
                        {word(0.1, 1.0, " こんにちは"), word(1.0, 2.345678901234, "世界 🎉")}});
  t.segments.push_back({3.0, 4.0, " naïve café — “quoted” \\ \"x\"", {word(3.0, 4.0, " 😀")}});
  const std::string json = transcript_to_json(t);
  EXPECT_THAT(json, HasSubstr("こんにちは世界 🎉"));  // written as it is, not as \u escapes
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\\u")));
  const Transcript back = transcript_from_json(json);
  EXPECT_EQ(transcript_to_json(back), json);
  ASSERT_EQ(back.segments.size(), 2u);
  EXPECT_EQ(back.segments[0].words[1].text, "世界 🎉");
  EXPECT_EQ(back.segments[0].end, 2.345678901234);
}

TEST(TranscriptJson, StrayBytesDoNotFailTheWrite) {
  Transcript t;
  t.segments.push_back({0.0, 1.0, " caf\xC3", {word(0.0, 1.0, " caf\xC3")}});  // cut-off "é"
  const std::string json = transcript_to_json(t);
  EXPECT_THAT(json, HasSubstr(" caf\xEF\xBF\xBD"));  // U+FFFD
  EXPECT_NO_THROW(transcript_from_json(json));
}

TEST(TranscriptJson, ReadFailuresNameWhatIsWrong) {
  const std::string word_ok = R"({"start": 0, "end": 1, "text": " a"})";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"{}", "transcript JSON: segments is missing"},
      {"[]", "the document is not an object"},
      {R"({"segments": {}})", "transcript JSON: segments is not an array"},
      {R"({"segments": [{"end": 1, "text": "", "words": []}]})", "segments[0].start is missing"},
      {R"({"segments": [{"start": 0, "text": "", "words": []}]})", "segments[0].end is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "words": []}]})", "segments[0].text is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "text": ""}]})", "segments[0].words is missing"},
      {R"({"segments": [{"start": "0", "end": 1, "text": "", "words": []}]})",
       "segments[0].start is not a number"},
      {R"({"segments": [{"start": 0, "end": 1, "text": 5, "words": []}]})",
       "segments[0].text is not a string"},
      {R"({"segments": [{"start": 0, "end": 1, "text": "", "words": [)" + word_ok +
           R"(, {"start": 1, "text": " b"}]}]})",
       "segments[0].words[1].end is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "text": "", "words": [{"start": 1, "end": null, "text": ""}]}]})",
       "segments[0].words[0].end is not a number"},
      {R"({"segments": [7]})", "segments[0] is not an object"},
      {R"({"segments": [)", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const Case& c : cases) {
    try {
      transcript_from_json(c.json);
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.json;
    }
  }
}

// The engine cache, with the engine choice seen from outside: the data directory and the
// Hugging Face cache are empty scratch folders, so no Whisper model can be found.
class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_app_data_ = locations().app_data_dir;
    const char* hf = std::getenv("HF_HOME");
    saved_hf_home_ = hf ? std::optional<std::string>(hf) : std::nullopt;
    test::use_scratch_settings(dir_.path());
    detail::writable_locations().app_data_dir = dir_.path();
    setenv("HF_HOME", (dir_ / "hf").c_str(), 1);
    detail::forget_speech_engine();
  }
  void TearDown() override {
    detail::forget_speech_engine();
    settings = saved_settings_;
    detail::writable_locations().app_data_dir = saved_app_data_;
    if (saved_hf_home_) setenv("HF_HOME", saved_hf_home_->c_str(), 1);
    else unsetenv("HF_HOME");
  }

  test::TempDir dir_;
  Settings saved_settings_;
  std::filesystem::path saved_app_data_;
  std::optional<std::string> saved_hf_home_;
};

TEST_F(ModelCache, AutoWithoutModelUsesPocketsphinxAndLogsWhy) {
  settings.speech_engine = "auto";
  ::testing::internal::CaptureStderr();
  SpeechEngine& first = cached_speech_engine();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.name(), "pocketsphinx");
  EXPECT_THAT(log, HasSubstr("transcription: using the pocketsphinx engine (speech_engine is auto"));
  EXPECT_THAT(log, HasSubstr((dir_ / "models" / "whisper-small").string()));
  // Cached: later setting changes have no effect.
  settings.speech_engine = "whisper";
  EXPECT_EQ(&cached_speech_engine(), &first);
}

TEST_F(ModelCache, FailedLoadIsNotCached) {
  settings.speech_engine = "whisper";
  try {
    cached_speech_engine();
    ADD_FAILURE() << "no error without a Whisper model";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((dir_ / "models" / "whisper-small").string()));
    EXPECT_THAT(e.what(), HasSubstr((dir_ / "hf" / "hub").string()));
  }
  settings.speech_engine = "pocketsphinx";
  EXPECT_EQ(cached_speech_engine().name(), "pocketsphinx");
}

// The model a job asks for is fetched on its first use and kept while jobs ask for it; a job
// asking for one that cannot be had is heard with pocketsphinx and told why.
TEST_F(ModelCache, AJobsModelIsFetchedOnceAndKeptWhileAskedFor) {
  if (!whisper_engine_available()) GTEST_SKIP() << "the Whisper engine is not part of this build";
  std::map<std::string, std::string> files;
  for (const char* f : {"model.bin", "config.json", "vocabulary.json"})
    files[f] = test::read_file(std::filesystem::path(TARNWICK_TESTS_DIR) / "speech/data/ct2_tiny" / f);
  test::HubStandIn hub("Systran/faster-whisper-tiny", files);
  setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("HF_ENDPOINT"); }
  } unset;
  settings.speech_engine = "auto";
  settings.whisper_threads = 1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  SpeechRequest tiny{"tiny", [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }};

  HeardWith heard;
  SpeechEngine& first = prepare_speech_engine(tiny, heard);
  EXPECT_EQ(first.name(), "whisper");
  EXPECT_EQ(heard.engine, "whisper");
  EXPECT_EQ(heard.model, "tiny");
  EXPECT_FALSE(heard.notice);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_EQ(&prepare_speech_engine(tiny, heard), &first);
  EXPECT_EQ(hub.large_body_requests(), 1);

  // The setting's model ("small") is not on this hub.
  SpeechEngine& other = prepare_speech_engine({}, heard);
  EXPECT_EQ(other.name(), "pocketsphinx");
  EXPECT_EQ(heard.model, "en-us");
  ASSERT_TRUE(heard.notice);
  EXPECT_THAT(*heard.notice, HasSubstr("the Whisper model \"small\" could not be downloaded"));
}

}  // namespace
}  // namespace tarnwick
