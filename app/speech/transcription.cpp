/*
 * Keeps one loaded speech engine for the process and runs recordings through it. One transcribe
 * overload takes whatever engine is cached, choosing from the settings only when there is none;
 * the other repeats the choice for its request and reloads when the engine or model directory
 * differs. Both share the cached engine and its key under one mutex, held while choosing,
 * downloading and loading but not during recognition.
 */
#include "app/speech/transcription.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/config.h"
#include "app/speech/hub_download.h"
#include "app/speech/speech_engine.h"
#include "app/speech/transcription_internal.h"
#include "app/speech/whisper_model_lookup.h"

namespace tarnwick {

namespace {

// The one cached engine.
std::mutex model_mutex;
std::unique_ptr<SpeechEngine> model;  // guarded by model_mutex
std::string model_key;                // guarded by model_mutex: engine and model directory of `model`

}  // namespace

SpeechEngine& cached_speech_engine() {
  std::lock_guard lock(model_mutex);
  // This may also be an engine that prepare_speech_engine loaded for an earlier request.
  if (model) return *model;
  const SpeechEngineChoice choice =
      choose_speech_engine(settings, locations().app_data_dir, hugging_face_hub_dir());
  std::cerr << "transcription: using the " << choice.engine << " engine (" << choice.reason << ")"
            << std::endl;
  model = make_speech_engine(choice, settings);
  model_key = choice.engine + "\n" + (choice.model_dir ? choice.model_dir->string() : "");
  return *model;
}

SpeechEngine& prepare_speech_engine(const SpeechRequest& request, HeardWith& heard) {
  std::lock_guard lock(model_mutex);
  // Works on a copy, so the request's model does not alter the global settings.
  Settings s = settings;
  if (!request.whisper_model.empty()) s.whisper_model_size = request.whisper_model;
  const std::filesystem::path hub_dir = hugging_face_hub_dir();
  const WhisperFetch fetch = [&](const std::string& name) {
    HubFetch f;
    f.endpoint = hub_endpoint();
    f.on_progress = request.on_download;
    return download_hub_snapshot(whisper_hub_repo(name).value_or(name), hub_dir, f);
  };
  const SpeechEngineChoice choice = choose_speech_engine(s, locations().app_data_dir, hub_dir, fetch);
  // Same layout as in cached_speech_engine, so an engine loaded there is recognised here; for
  // pocketsphinx the part after the newline is empty.
  const std::string key = choice.engine + "\n" + (choice.model_dir ? choice.model_dir->string() : "");
  if (!model || key != model_key) {
    std::cerr << "transcription: using the " << choice.engine << " engine (" << choice.reason << ")"
              << std::endl;
    // References returned earlier dangle from here on. If the load below throws, engine and key
    // are both empty and the next call loads again.
    model.reset();  // one model in memory at a time
    model_key.clear();
    model = make_speech_engine(choice, s);
    model_key = key;
  }
  // Filled in on a cache hit too, since it describes this request's choice.
  heard.engine = choice.engine;
  if (choice.engine != "whisper") {
    heard.model = "en-us";
  } else if (whisper_hub_repo(s.whisper_model_size)) {
    heard.model = s.whisper_model_size;
  } else {
    heard.model = choice.model_dir->filename().string();  // a folder: its name, not where it is
  }
  heard.notice = choice.notice;
  return *model;
}

Transcript transcribe(const std::filesystem::path& wav_path, const SpeechRequest& request,
                      HeardWith& heard, const ProgressCallback& progress) {
  return prepare_speech_engine(request, heard).transcribe(wav_path, progress);
}

void detail::forget_speech_engine() {
  std::lock_guard lock(model_mutex);
  model.reset();
  model_key.clear();
}

Transcript transcribe(const std::filesystem::path& wav_path, const ProgressCallback& progress) {
  return cached_speech_engine().transcribe(wav_path, progress);
}

}  // namespace tarnwick
