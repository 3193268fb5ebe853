/*
 * Checks which engine choose_speech_engine picks from the settings, the model folders on disk and
 * an optional function that fetches a model. Each test builds its own data and hub folders in a
 * temporary directory, then changes one Settings object step by step, so a later check depends on
 * the assignments before it. Fetching is played by lambdas that record the names they are asked
 * for. A choice is judged by its engine, model folder, reason and notice, a refusal by the text of
 * its exception.
 */
#include "app/speech/speech_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/config.h"
#include "app/speech/hub_download.h"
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
  // Read once and used to pick the expected outcome below, so the same test passes with and
  // without the Whisper engine.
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

  // Naming whisper outright allows no fallback: where auto settled for pocketsphinx with the same
  // missing model, this must throw. The message has to name both places searched, so the user
  // knows where a model could go.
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
    // A choice made by hand skips choose_speech_engine, which would have thrown first, and so
    // reaches the check that make_speech_engine does itself.
    SpeechEngineChoice forced{"whisper", model, ""};
    EXPECT_THROW(make_speech_engine(forced, s), std::runtime_error);
  }

  // A name that is not a known engine is an error, not a reason to fall back, even though a usable
  // model folder is present.
  s.speech_engine = "vosk";
  EXPECT_THROW(choose_speech_engine(s, data, hub), std::runtime_error);
}

// A model found nowhere is fetched when downloads are on; when it cannot be had, auto falls back
// to pocketsphinx with a notice for the job and whisper fails naming why.
TEST(SpeechEngineChoice, FetchesAMissingModelOrSaysWhyItCouldNot) {
  if (!whisper_engine_available()) GTEST_SKIP() << "the Whisper engine is not part of this build";
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path hub = tmp / "hub";
  const fs::path fetched = tmp / "fetched";
  test::write_file(fetched / "model.bin", "w");
  test::write_file(fetched / "config.json", "{}");
  test::write_file(fetched / "vocabulary.json", "[]");
  // Both lambdas append here, so the list shows whether a fetch was tried and for which model.
  std::vector<std::string> asked;
  const WhisperFetch works = [&](const std::string& name) {
    asked.push_back(name);
    return fetched;
  };
  // The return type has to be written out: the body only throws, so it would otherwise be deduced
  // as void.
  const WhisperFetch refused = [&](const std::string& name) -> fs::path {
    asked.push_back(name);
    throw HubError("the hub answered with status 503");
  };

  Settings s;
  s.speech_engine = "auto";
  s.whisper_model_size = "turbo";
  SpeechEngineChoice choice = choose_speech_engine(s, data, hub, works);
  EXPECT_EQ(choice.engine, "whisper");
  EXPECT_EQ(choice.model_dir, fetched);
  EXPECT_FALSE(choice.notice);
  // One entry means one fetch, asked for by the size name exactly as the setting spells it.
  EXPECT_EQ(asked, std::vector<std::string>{"turbo"});

  choice = choose_speech_engine(s, data, hub, refused);
  EXPECT_EQ(choice.engine, "pocketsphinx");
  // The text of the HubError ends up in the parentheses, so the job is told the cause as well as
  // the fallback.
  EXPECT_EQ(choice.notice,
            "Transcribed with pocketsphinx, which is far less accurate than Whisper: the Whisper model "
            "\"turbo\" could not be downloaded (the hub answered with status 503).");

  s.whisper_download = false;
  // The two calls above left "turbo" in the list twice. The fetch passed next is the one that
  // works, so falling back can only come from the switch.
  asked.clear();
  choice = choose_speech_engine(s, data, hub, works);
  EXPECT_EQ(choice.engine, "pocketsphinx");
  EXPECT_THAT(*choice.notice, HasSubstr("is not on this computer and downloads are switched off (whisper_download)"));
  EXPECT_TRUE(asked.empty()) << "fetched although downloads are off";

  // Downloads must be on again for `refused` to be called at all; the error then carries the hub's
  // own message.
  s.whisper_download = true;
  s.speech_engine = "whisper";
  try {
    choose_speech_engine(s, data, hub, refused);
    ADD_FAILURE() << "whisper without a model";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("downloading it failed: the hub answered with status 503"));
  }
}

}  // namespace
}  // namespace tarnwick
