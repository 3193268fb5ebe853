/*
 * Turns the speech_engine setting into a concrete engine choice and then builds that engine.
 * choose_speech_engine searches the disk for a Whisper model first, tries a download only when
 * none is found and this build has the Whisper engine, and decides from what it then holds. A
 * HubError during the download does not end the choice: its text goes into the exception, the
 * reason or the user's notice. make_speech_engine takes the finished choice and loads the model.
 */
#include "app/speech/speech_engine.h"

#include <stdexcept>

#include "app/config.h"
#include "app/speech/hub_download.h"
#include "app/speech/pocketsphinx_engine.h"
#include "app/speech/whisper_engine.h"
#include "app/speech/whisper_model_lookup.h"

namespace tarnwick {

SpeechEngineChoice choose_speech_engine(const Settings& s, const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& hub_dir, const WhisperFetch& fetch) {
  if (s.speech_engine == "pocketsphinx") {
    return {"pocketsphinx", std::nullopt, "speech_engine is pocketsphinx", std::nullopt};
  }
  if (s.speech_engine != "auto" && s.speech_engine != "whisper") {
    throw std::runtime_error("speech_engine is \"" + s.speech_engine +
                             "\"; use auto, whisper or pocketsphinx");
  }
  WhisperModelLookup found = find_whisper_model(s.whisper_model_size, app_data_dir, hub_dir);
  const std::string not_built = "the Whisper engine is not available in this build";
  const std::string name = "the Whisper model \"" + s.whisper_model_size + "\"";
  // Why the model is not here, for the user: the download's failure or the setting that
  // forbids it.
  std::string unavailable;
  // A build without the Whisper engine could not use a model, so it downloads nothing.
  if (!found.dir && whisper_engine_available()) {
    if (!whisper_hub_repo(s.whisper_model_size)) {
      unavailable = name + " was not found (" + found.problem + ")";
    } else if (!s.whisper_download) {
      unavailable = name + " is not on this computer and downloads are switched off (whisper_download)";
    } else if (fetch) {
      try {
        const std::filesystem::path dir = fetch(s.whisper_model_size);
        // The throw lands in the catch below, so an incomplete download is treated like a failed
        // one and found.dir stays empty.
        if (const std::string lacks = whisper_model_dir_problem(dir); !lacks.empty())
          throw HubError("the download in " + dir.string() + " lacks " + lacks);
        found.dir = dir;
        found.problem.clear();
      } catch (const HubError& e) {
        // Only HubError is absorbed; a cancel thrown by fetch passes through to the caller.
        unavailable = name + " could not be downloaded (" + e.what() + ")";
        found.problem += "; downloading it failed: " + std::string(e.what());
      }
    }
  }
  if (s.speech_engine == "whisper") {
    if (!found.dir) {
      throw std::runtime_error(found.problem +
                               (whisper_engine_available() ? "" : " (and " + not_built + ")"));
    }
    if (!whisper_engine_available()) {
      throw std::runtime_error("speech_engine is whisper, but " + not_built +
                               "; set speech_engine to auto or pocketsphinx");
    }
    return {"whisper", found.dir, "speech_engine is whisper; model in " + found.dir->string(), std::nullopt};
  }
  if (!found.dir) {
    std::optional<std::string> notice;
    // Empty when this build lacks the Whisper engine or no fetch was given; the fallback then
    // shows only in the reason.
    if (!unavailable.empty())
      notice = "Transcribed with pocketsphinx, which is far less accurate than Whisper: " + unavailable + ".";
    return {"pocketsphinx", std::nullopt, "speech_engine is auto and " + found.problem, notice};
  }
  if (!whisper_engine_available()) {
    return {"pocketsphinx", std::nullopt,
            "speech_engine is auto and " + not_built + " (a model is in " +
                found.dir->string() + ")",
            std::nullopt};
  }
  return {"whisper", found.dir, "speech_engine is auto and a Whisper model is in " +
                                    found.dir->string(), std::nullopt};
}

std::unique_ptr<SpeechEngine> make_speech_engine(const SpeechEngineChoice& choice, const Settings& s) {
  // The dereference relies on choose_speech_engine, which returns "whisper" only after checking
  // that found.dir is set.
  if (choice.engine == "whisper") return load_whisper_engine(*choice.model_dir, s);
  return load_pocketsphinx_engine(default_pocketsphinx_model_dir());
}

}  // namespace tarnwick
