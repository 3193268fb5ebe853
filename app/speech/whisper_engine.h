// The Whisper engine behind the SpeechEngine interface (the speech/ library): word-level
// timestamps on, the language detected, every other decoding option at the engine's default.
#pragma once

#include <filesystem>
#include <memory>

#include "app/speech/speech_engine.h"

namespace tarnwick {

// Whether this build contains the Whisper engine.
bool whisper_engine_available();

// Loads the converted model in `model_dir` on settings.whisper_device with
// settings.whisper_compute_type, using whisper_thread_count(settings.whisper_threads) threads;
// transcribes with settings.whisper_threads threads, or with 0 as many as other programs leave
// free, chosen again for each 30 s window.
// Throws std::runtime_error with the engine's message when the model cannot be loaded, or
// when the engine is not part of this build.
std::unique_ptr<SpeechEngine> load_whisper_engine(const std::filesystem::path& model_dir,
                                                  const Settings& s);

// The most threads for recognition: `setting` when positive, otherwise one per core this process may
// use (its affinity mask), at most 4 (more than 4 barely helps on a desktop CPU and leaves the
// machine sluggish), at least 1.
int whisper_thread_count(int setting);

}  // namespace tarnwick
