// The speech engines behind transcribe(): one interface, one implementation per engine
// (Whisper, pocketsphinx), and the rule that picks one from the settings.
//
// An engine is built once per process and then used by the worker thread only; an engine
// object is not safe for concurrent transcribe() calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/speech/transcription.h"

namespace tarnwick {

struct Settings;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  SpeechEngine() = default;
  SpeechEngine(const SpeechEngine&) = delete;
  SpeechEngine& operator=(const SpeechEngine&) = delete;

  // "whisper" or "pocketsphinx", for the log.
  virtual std::string name() const = 0;

  // Recognises the 16 kHz WAV at `wav_path`. Times are seconds from the start of the file.
  // `progress` (may be empty) is called on this thread with the fraction of the audio done,
  // a bounded number of times, the last time with 1.0.
  // Throws std::runtime_error naming the file when it cannot be read or recognised.
  virtual Transcript transcribe(const std::filesystem::path& wav_path,
                                const ProgressCallback& progress) = 0;
};

// Which engine the settings ask for, and why (the sentence goes to server.log).
struct SpeechEngineChoice {
  std::string engine;                              // "whisper" or "pocketsphinx"
  std::optional<std::filesystem::path> model_dir;  // the Whisper model, when engine is "whisper"
  std::string reason;
  // Set when the choice is not what the user would expect (auto fell back to pocketsphinx
  // because the Whisper model could not be had): why, in plain words, for the job.
  std::optional<std::string> notice;
};

// Fetches the Whisper model `size_or_repo` when it is found nowhere and returns its directory.
// Throws HubError saying why it cannot be had; anything else it throws (a cancel) is passed on.
using WhisperFetch = std::function<std::filesystem::path(const std::string& size_or_repo)>;

// Applies `speech_engine`: "pocketsphinx" always; "whisper" when the model named by
// `whisper_model_size` is found (or, with `whisper_download` on and `fetch` given, fetched)
// and the Whisper engine is part of this build; "auto" the Whisper engine under the same two
// conditions, otherwise pocketsphinx with a notice saying why.
// Throws std::runtime_error for "whisper" when the model cannot be had (the message names every
// place searched and why the download failed) or the engine is not built in, and for any other
// value of speech_engine.
SpeechEngineChoice choose_speech_engine(const Settings& s, const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& hub_dir,
                                        const WhisperFetch& fetch = {});

// Builds the chosen engine (loads its model). Throws std::runtime_error when it cannot.
std::unique_ptr<SpeechEngine> make_speech_engine(const SpeechEngineChoice& choice, const Settings& s);

}  // namespace tarnwick
