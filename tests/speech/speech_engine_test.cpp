#include "app/speech/speech_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/config.h"
#include "app/speech/whisper_engine.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What each speech_engine value does with and without a model. Whether the Whisper engine is
// part of the build decides some outcomes; both builds are described.
TEST(SpeechEngineChoice, FollowsTheSettingAndTheModelsPresent) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path hub = tmp / "hub";
  const fs::path model = data / "models" / "whisper-base";
  test::write_file(model / "model.bin", "w");
  test::write_file(model / "config.json", "{}");
  test::write_file(model / "vocabulary.json", "[]");
  const bool built_in = whisper_engine_available();

  Settings s;
  s.speech_engine = "pocketsphinx";
  s.whisper_model_size = "base";
  EXPECT_EQ(choose_speech_engine(s, data, hub).engine, "pocketsphinx");

  s.speech_engine = "auto";
  SpeechEngineChoice choice = choose_speech_engine(s, data, hub);
  EXPECT_EQ(choice.engine, built_in ? "whisper" : "pocketsphinx");
  if (built_in) {
    EXPECT_EQ(choice.model_dir, model);
  } else {
    EXPECT_THAT(choice.reason, HasSubstr("the Whisper engine is not available in this build"));
  }

  s.whisper_model_size = "small";  // not present anywhere
  choice = choose_speech_engine(s, data, hub);
  EXPECT_EQ(choice.engine, "pocketsphinx");
  EXPECT_THAT(choice.reason, HasSubstr("speech_engine is auto and no Whisper model \"small\" found"));

  s.speech_engine = "whisper";
  try {
    choose_speech_engine(s, data, hub);
    ADD_FAILURE() << "whisper without a model";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((data / "models" / "whisper-small").string()));
    EXPECT_THAT(e.what(), HasSubstr((hub / "models--Systran--faster-whisper-small").string()));
  }

  s.whisper_model_size = "base";
  if (built_in) {
    EXPECT_EQ(choose_speech_engine(s, data, hub).engine, "whisper");
  } else {
    try {
      choose_speech_engine(s, data, hub);
      ADD_FAILURE() << "whisper in a build without it";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("the Whisper engine is not available in this build"));
    }
    SpeechEngineChoice forced{"whisper", model, ""};
    EXPECT_THROW(make_speech_engine(forced, s), std::runtime_error);
  }

  s.speech_engine = "vosk";
  EXPECT_THROW(choose_speech_engine(s, data, hub), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
