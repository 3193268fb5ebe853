// The pocketsphinx engine: US English recognition that works on a fresh machine, without a
// Whisper model. Debian's pocketsphinx 0.8 with the pocketsphinx-en-us model.
//
// The WAV is streamed through the recogniser in small blocks, so memory stays flat however
// long the recording is. Utterances are cut by the voice-activity network (by loudness when
// its file is missing): one starts at speech, a quarter second early, and ends at a pause of
// 0.4 s or more or after 30 s of unbroken speech; each one with words becomes a
// TranscriptSegment, its words timed from the utterance's own start. Filler and silence
// tokens are dropped.
#pragma once

#include <filesystem>
#include <memory>

#include "app/speech/speech_engine.h"

namespace tarnwick {

// <bundle_dir>/pocketsphinx/en-us when a packaged build ships the model there, else the
// directory the pocketsphinx-en-us package installs (/usr/share/pocketsphinx/model/en-us).
std::filesystem::path default_pocketsphinx_model_dir();

// Loads the model in `model_dir`: the acoustic model en-us/, the language model
// en-us.lm.bin and the dictionary cmudict-en-us.dict.
// Throws std::runtime_error naming the missing file or the recogniser's complaint.
std::unique_ptr<SpeechEngine> load_pocketsphinx_engine(const std::filesystem::path& model_dir);

}  // namespace tarnwick
