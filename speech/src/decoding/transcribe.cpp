// The public entry points over the real network.
#include "speech/transcribe.h"

#include "decoding/transcriber.h"

namespace tarnwick::speech {

namespace {

// The values are given by position, so their order must follow the members of ModelFacts.
decoding::ModelFacts facts(const WhisperModel& model) {
  const ModelDims& d = model.dims();
  return {model.vocabulary(), model.config(), d.n_text_ctx, d.window_frames(), d.n_mels};
}

}  // namespace

Transcript transcribe(std::shared_ptr<const WhisperModel> model, std::span<const float> samples,
                      const TranscribeOptions& options, const ProgressCallback& on_progress) {
  if (!model) throw std::invalid_argument("transcribe() needs a model");
  // Too short for one hop: the result has no segments, and a requested language is returned
  // without being checked against the vocabulary.
  if (samples.size() < static_cast<size_t>(HOP_SAMPLES)) {  // not one frame of audio
    Transcript empty;
    empty.language = options.language.empty() ? "en" : options.language;
    empty.duration = static_cast<double>(samples.size()) / SAMPLE_RATE;
    return empty;
  }
  const MelSpectrogram mel = log_mel_spectrogram(samples, model->dims().n_mels, options.threads);
  // Must outlive the run, which keeps a reference to it.
  const decoding::ModelFacts f = facts(*model);
  decoding::SessionSource source(model, options.threads);
  Transcript t = decoding::run_transcription(source, f, mel, options, on_progress);
  // Replaces the duration counted in whole 10 ms mel frames with the exact one from the samples.
  t.duration = static_cast<double>(samples.size()) / SAMPLE_RATE;
  return t;
}

std::vector<std::pair<std::string, float>> detect_language(std::shared_ptr<const WhisperModel> model,
                                                           std::span<const float> samples, int threads) {
  if (!model) throw std::invalid_argument("detect_language() needs a model");
  // A model without language tokens to compare answers English with certainty, without running the
  // network.
  if (!model->vocabulary().multilingual()) return {{"en", 1.0f}};
  const ModelDims& d = model->dims();
  const MelSpectrogram mel = log_mel_spectrogram(samples, d.n_mels, threads);
  std::vector<float> window(static_cast<size_t>(d.n_mels) * d.window_frames());
  // Only the first window is judged; a shorter recording supplies just the frames it has.
  mel.copy_window(0, std::min<int64_t>(d.window_frames(), mel.content_frames()), d.window_frames(), window);
  decoding::SessionSource source(model, threads);
  // Has to come first: language_probabilities() starts its sequence on the window encoded here.
  source.encode(window);
  return decoding::language_probabilities(source, facts(*model));
}

}  // namespace tarnwick::speech
