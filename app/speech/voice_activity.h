// Silence removal in front of the Whisper engine: the voice-activity network finds the speech,
// the engine transcribes only that, and the transcript's times are mapped back to the
// recording. Without the network file the recording is transcribed whole.
//
// Used by the worker thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick::speech {
class VadModel;
}

namespace tarnwick {

// ASSETS_DIR / "silero_vad_v6.onnx", placed by scripts/setup.
std::filesystem::path VAD_MODEL_PATH();

// The network in `onnx_file`, or null when the file is missing or unusable; either way says
// so on standard error (server.log), with the reason, so that a transcript made without
// silence removal is explained.
std::shared_ptr<const speech::VadModel> load_vad_model(const std::filesystem::path& onnx_file);

// Recognises 16 kHz samples (seconds from the start of the recording) and returns a
// transcript whose times are seconds from the start of the samples it was given.
using SampleTranscriber = std::function<Transcript(std::span<const float>)>;

// With a network: runs it over `samples`, hands the concatenated speech to `transcriber` and
// maps its times back (a word by the speech chunk holding its midpoint; a segment with words
// from its first and last word). A recording without speech gives an empty transcript and
// `transcriber` is not called. Without a network (null): `transcriber(samples)` unchanged.
Transcript transcribe_speech_only(std::span<const float> samples,
                                  const std::shared_ptr<const speech::VadModel>& vad,
                                  const SampleTranscriber& transcriber);

}  // namespace tarnwick
