#include "app/speech/speech_engine.h"

#include <stdexcept>

#include "app/config.h"
#include "app/speech/pocketsphinx_engine.h"
#include "app/speech/whisper_engine.h"
#include "app/speech/whisper_model_lookup.h"

namespace tarnwick {

SpeechEngineChoice choose_speech_engine(const Settings& s, const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& hub_dir) {
  if (s.speech_engine == "pocketsphinx") {
    return {"pocketsphinx", std::nullopt, "speech_engine is pocketsphinx"};
  }
  if (s.speech_engine != "auto" && s.speech_engine != "whisper") {
    throw std::runtime_error("speech_engine is \"" + s.speech_engine +
                             "\"; use auto, whisper or pocketsphinx");
  }
  const WhisperModelLookup found = find_whisper_model(s.whisper_model_size, app_data_dir, hub_dir);
  const std::string not_built = "the Whisper engine is not available in this build";
  if (s.speech_engine == "whisper") {
    if (!found.dir) {
      throw std::runtime_error(found.problem +
                               (whisper_engine_available() ? "" : " (and " + not_built + ")"));
    }
    if (!whisper_engine_available()) {
      throw std::runtime_error("speech_engine is whisper, but " + not_built +
                               "; set speech_engine to auto or pocketsphinx");
    }
    return {"whisper", found.dir, "speech_engine is whisper; model in " + found.dir->string()};
  }
  if (!found.dir) {
    return {"pocketsphinx", std::nullopt, "speech_engine is auto and " + found.problem};
  }
  if (!whisper_engine_available()) {
    return {"pocketsphinx", std::nullopt,
            "speech_engine is auto and " + not_built + " (a model is in " +
                found.dir->string() + ")"};
  }
  return {"whisper", found.dir, "speech_engine is auto and a Whisper model is in " +
                                    found.dir->string()};
}

std::unique_ptr<SpeechEngine> make_speech_engine(const SpeechEngineChoice& choice, const Settings& s) {
  if (choice.engine == "whisper") return load_whisper_engine(*choice.model_dir, s);
  return load_pocketsphinx_engine(default_pocketsphinx_model_dir());
}

}  // namespace tarnwick
