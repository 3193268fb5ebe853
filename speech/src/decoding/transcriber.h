// The window loop of transcription over any TokenSource: prompts built from the previous
// text, the temperature fallback, the no-speech skip, segments cut at timestamp tokens, word
// times, and the seek to the next window.
#pragma once

#include "decoding/token_source.h"
#include "speech/transcribe.h"

namespace tarnwick::speech::decoding {

struct ModelFacts {
  const Vocabulary& vocabulary;
  const ModelConfig& config;
  int n_text_ctx = 448;
  int window_frames = 3000;  // mel frames of a window
  int n_mels = 80;
};

Transcript run_transcription(TokenSource& source, const ModelFacts& model, const MelSpectrogram& mel,
                             const TranscribeOptions& options, const ProgressCallback& on_progress);

// Softmax over the language tokens after <|startoftranscript|> on the encoded window, most
// likely first.
std::vector<std::pair<std::string, float>> language_probabilities(TokenSource& source, const ModelFacts& model);

}  // namespace tarnwick::speech::decoding
