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
