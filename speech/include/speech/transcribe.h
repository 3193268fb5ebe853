// Transcription with a Whisper model: 30-second windows decoded with beam search and
// temperature fallback, timestamp tokens cut into segments, word times from the alignment
// heads' cross-attention.
//
//   auto model = speech::WhisperModel::load("models/small");
//   speech::Transcript t = speech::transcribe(model, samples, {}, [](const speech::Progress& p) {
//     std::printf("%.0f%%\n", 100.0 * p.done_seconds / p.total_seconds);
//     return true;  // false stops after this window
//   });
//
// Voice-activity filtering is the caller's: cut the audio to its speech, transcribe that, and
// map the times back. Nothing here looks at silence beyond the model's own no-speech score.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/whisper.h"

namespace tarnwick::speech {

struct TranscribeOptions {
  // Language code ("en", "de", ...); empty: detected on the first 30 s (English-only models
  // always use English). Throws std::invalid_argument for a code the model does not know.
  std::string language;
  bool translate = false;  // <|translate|> instead of <|transcribe|>

  int beam_size = 5;  // at temperature 0; 1 is greedy
  int best_of = 5;    // samples drawn at each higher temperature
  float patience = 1.0f;
  float length_penalty = 1.0f;
  // Each window is decoded at the first temperature; a result that repeats itself (compression
  // ratio above the threshold) or is unlikely (average log-probability below the threshold) is
  // decoded again at the next.
  std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  float compression_ratio_threshold = 2.4f;  // <= 0: never falls back on it
  float log_prob_threshold = -1.0f;
  bool use_log_prob_threshold = true;
  // A window whose no-speech probability exceeds this while its text is unlikely is skipped.
  float no_speech_threshold = 0.6f;
  bool use_no_speech_threshold = true;
  // The previous windows' text (up to half the decoder's context) prompts the next; dropped
  // after a window decoded at a temperature above prompt_reset_on_temperature.
  bool condition_on_previous_text = true;
  float prompt_reset_on_temperature = 0.5f;
  bool suppress_blank = true;
  // Token ids disabled at every step; {-1} stands for the model's non-speech symbols.
  std::vector<int> suppress_tokens = {-1};
  bool without_timestamps = false;
  float max_initial_timestamp = 1.0f;  // seconds
  bool word_timestamps = true;
  std::string prepend_punctuations = "\"'“¿([{-";
  std::string append_punctuations = "\"'.。,，!！?？:：”)]}、";
  int max_new_tokens = 0;  // per window; 0: the decoder's limit
  int threads = 0;         // as for WhisperSession
  uint64_t seed = 0;       // of the sampling at temperatures above 0
};

struct Word {
  std::string text;  // with its leading space, as the model wrote it
  double start = 0, end = 0;  // seconds from the start of the samples
  float probability = 0;
};

struct Segment {
  double start = 0, end = 0;
  std::string text;
  std::vector<int32_t> tokens;  // text and timestamp tokens
  std::vector<Word> words;      // empty without word_timestamps
  float temperature = 0;
  float avg_logprob = 0;
  float compression_ratio = 0;
  float no_speech_prob = 0;
};

struct Transcript {
  std::string language;
  float language_probability = 0;
  double duration = 0;  // seconds of audio
  std::vector<Segment> segments;
  bool stopped = false;  // the progress callback asked to stop before the end
};

struct Progress {
  double done_seconds = 0;
  double total_seconds = 0;
  int windows = 0;  // decoded so far
  // The segments of the window just decoded (empty when it held no speech).
  std::span<const Segment> new_segments;
};

// Called after every window; returning false stops transcription there (the transcript so far
// is returned with `stopped` set). An exception thrown from it leaves transcribe() unchanged.
using ProgressCallback = std::function<bool(const Progress&)>;

// Transcribes 16 kHz mono samples. Segments and words come in time order, inside
// [0, samples.size() / 16000]. Throws std::invalid_argument for bad options.
Transcript transcribe(std::shared_ptr<const WhisperModel> model, std::span<const float> samples,
                      const TranscribeOptions& options = {}, const ProgressCallback& on_progress = {});

// Language probabilities of the first window of `samples` (multilingual models only), most
// likely first: one decoder step on <|startoftranscript|>, softmax over the language tokens.
std::vector<std::pair<std::string, float>> detect_language(std::shared_ptr<const WhisperModel> model,
                                                           std::span<const float> samples, int threads = 0);

}  // namespace tarnwick::speech
