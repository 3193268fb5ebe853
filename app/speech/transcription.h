// The transcription stage: choosing and keeping the speech engine, and transcribe(). The
// transcript records it hands on are app/models/transcript.h.
//
// transcribe() and the model cache are used by the worker thread only.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick {

// Fraction of the audio done, 0.0 to 1.0.
using ProgressCallback = std::function<void(double)>;

class SpeechEngine;

// The speech engine chosen by the settings (see choose_speech_engine), built on the first call
// and kept for the life of the process: later calls return the same engine whatever the
// settings say by then. A failed load caches nothing, so the next call tries again. Writes
// which engine was chosen, and why, to standard error (server.log).
// Throws std::runtime_error when no engine can be chosen or loaded.
SpeechEngine& cached_speech_engine();

// What a recording was heard with, kept on its job.
struct HeardWith {
  std::string engine;                 // "whisper" or "pocketsphinx"
  std::string model;                  // the Whisper model's name ("small"), or pocketsphinx's "en-us"
  std::optional<std::string> notice;  // why not Whisper when the user would expect it
};

struct SpeechRequest {
  std::string whisper_model;  // a size name or "org/name"; empty: the whisper_model_size setting
  // While the Whisper model downloads: bytes done and in all. May throw (a cancel) to stop it.
  std::function<void(std::uint64_t done, std::uint64_t total)> on_download;
};

// The engine for `request`: the settings with the request's model, the model fetched from the
// Hugging Face Hub (hub_endpoint()) into the hub cache when it is found nowhere and
// whisper_download is on. One engine is kept at a time; a request for another model (or an
// engine that can now be had) loads that one instead. Says in `heard` what was chosen.
// Throws std::runtime_error as cached_speech_engine() does.
SpeechEngine& prepare_speech_engine(const SpeechRequest& request, HeardWith& heard);

// Recognises the WAV with prepare_speech_engine(request), as transcribe() below does.
Transcript transcribe(const std::filesystem::path& wav_path, const SpeechRequest& request,
                      HeardWith& heard, const ProgressCallback& progress = {});

// Recognises the 16 kHz mono WAV at `wav_path` with the engine from cached_speech_engine(). `progress`
// (may be empty) is called on this thread with the fraction done, ending with 1.0.
// Throws the engine's error when the model cannot be loaded or the file recognised.
Transcript transcribe(const std::filesystem::path& wav_path, const ProgressCallback& progress = {});

}  // namespace tarnwick
