// The network's forward pass. The STFT and the encoder see one window at a time, so they run
// for a batch of windows as matrix products; only the LSTM cell is sequential.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "primitives/threads.h"
#include "vad/vad_weights.h"

namespace tarnwick::speech {
namespace {

using namespace vad;

float _sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Rows of in ([windows][length][channels]) laid out for a kernel-3, padding-1 convolution as
// a product with the [out][in][3] weights: row (w, t) holds in[w][t * stride + k - 1][c] at
// column c * 3 + k, zero outside the window.
void _im2col(const float* in, int64_t windows, int length, int channels, int stride, float* out) {
  const int out_length = (length - 1) / stride + 1;
  for (int64_t w = 0; w < windows; ++w)
    for (int t = 0; t < out_length; ++t) {
      float* row = out + (w * out_length + t) * channels * 3;
      for (int k = 0; k < 3; ++k) {
        const int src = t * stride + k - 1;
        if (src < 0 || src >= length) {
          for (int c = 0; c < channels; ++c) row[c * 3 + k] = 0.0f;
        } else {
          const float* from = in + (w * length + src) * channels;
          for (int c = 0; c < channels; ++c) row[c * 3 + k] = from[c];
        }
      }
    }
}

}  // namespace

struct VoiceActivityDetector::State {
  primitives::Runner runner;
  std::vector<float> context = std::vector<float>(VAD_CONTEXT_SAMPLES, 0.0f);
  std::vector<float> h = std::vector<float>(HIDDEN, 0.0f);
  std::vector<float> c = std::vector<float>(HIDDEN, 0.0f);
  // workspace, sized once for a full batch
  std::vector<float> frames, spectrum, a, b, cols, gates;
};

VoiceActivityDetector::VoiceActivityDetector(std::shared_ptr<const VadModel> model)
    : model_(std::move(model)), state_(std::make_unique<State>()) {
  if (!model_) throw std::invalid_argument("VoiceActivityDetector needs a model");
  State& s = *state_;
  const int64_t rows = int64_t{BATCH_WINDOWS} * FRAMES;
  s.frames.resize(rows * FILTER_SAMPLES);
  s.spectrum.resize(rows * 2 * BINS);
  s.a.resize(rows * BINS);  // BINS is the widest layer
  s.b.resize(rows * BINS);
  s.cols.resize(rows * BINS * 3);
  s.gates.resize(int64_t{BATCH_WINDOWS} * GATES);
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

void VoiceActivityDetector::feed(std::span<const float> samples) {
  if (finished_) throw std::logic_error("VoiceActivityDetector: feed after finish");
  samples_fed_ += static_cast<int64_t>(samples.size());
  const size_t batch = size_t{BATCH_WINDOWS} * VAD_WINDOW_SAMPLES;
  // Whole batches straight from the caller's buffer; the rest waits in pending_.
  while (!samples.empty()) {
    if (pending_.empty() && samples.size() >= batch) {
      run_windows(samples.data(), BATCH_WINDOWS);
      samples = samples.subspan(batch);
      continue;
    }
    const size_t take = std::min(samples.size(), batch - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == batch) {
      run_windows(pending_.data(), BATCH_WINDOWS);
      pending_.clear();
    }
  }
}

void VoiceActivityDetector::finish() {
  if (finished_) return;
  finished_ = true;
  pending_.resize(pending_.size() + VAD_WINDOW_SAMPLES - pending_.size() % VAD_WINDOW_SAMPLES,
                  0.0f);
  run_windows(pending_.data(), static_cast<int64_t>(pending_.size() / VAD_WINDOW_SAMPLES));
  pending_.clear();
  pending_.shrink_to_fit();
}

void VoiceActivityDetector::run_windows(const float* windows, int64_t count) {
  const VadModel::Weights& w = model_->weights();
  State& s = *state_;
  // The network is small; more threads would only contend with whatever runs beside it.
  const primitives::ThreadScope one_thread(1);

  // STFT frames of each window, its input being the previous window's tail then its own samples.
  for (int64_t i = 0; i < count; ++i) {
    float padded[PADDED_SAMPLES];
    std::copy(s.context.begin(), s.context.end(), padded);
    const float* own = windows + i * VAD_WINDOW_SAMPLES;
    std::copy(own, own + VAD_WINDOW_SAMPLES, padded + VAD_CONTEXT_SAMPLES);
    for (int j = 0; j < REFLECT_SAMPLES; ++j)
      padded[INPUT_SAMPLES + j] = padded[INPUT_SAMPLES - 2 - j];
    std::copy(own + VAD_WINDOW_SAMPLES - VAD_CONTEXT_SAMPLES, own + VAD_WINDOW_SAMPLES,
              s.context.begin());
    for (int f = 0; f < FRAMES; ++f)
      std::copy(padded + f * HOP_SAMPLES, padded + f * HOP_SAMPLES + FILTER_SAMPLES,
                s.frames.data() + (i * FRAMES + f) * FILTER_SAMPLES);
  }
  const int64_t frame_rows = count * FRAMES;
  s.runner.matmul(w.stft_packed, s.frames.data(), frame_rows, s.spectrum.data());
  for (int64_t r = 0; r < frame_rows; ++r) {
    const float* re = s.spectrum.data() + r * 2 * BINS;
    float* mag = s.a.data() + r * BINS;
    for (int k = 0; k < BINS; ++k) mag[k] = std::sqrt(re[k] * re[k] + re[BINS + k] * re[BINS + k]);
  }

  // Encoder: s.a holds the layer's input as [window][time][channel]; outputs alternate buffers.
  float* in = s.a.data();
  float* out = s.b.data();
  int length = FRAMES;
  for (const ConvLayer& l : w.encoder) {
    const int out_length = (length - 1) / l.stride + 1;
    _im2col(in, count, length, l.in_channels, l.stride, s.cols.data());
    const int64_t rows = count * out_length;
    s.runner.matmul(l.packed, s.cols.data(), rows, out);
    for (int64_t r = 0; r < rows; ++r) {
      float* y = out + r * l.out_channels;
      for (int o = 0; o < l.out_channels; ++o) y[o] = std::max(y[o] + l.bias[o], 0.0f);
    }
    std::swap(in, out);
    length = out_length;
  }

  // Decoder: input projections for the whole batch, then the recurrence window by window.
  s.runner.matmul(w.ih_packed, in, count, s.gates.data());
  for (int64_t i = 0; i < count; ++i) {
    float* g = s.gates.data() + i * GATES;
    for (int j = 0; j < GATES; ++j) {
      const float* row = w.weight_hh.data() + int64_t{j} * HIDDEN;
      float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
      for (int k = 0; k < HIDDEN; ++k) acc += row[k] * s.h[k];
      g[j] += acc + w.gate_bias[j];
    }
    float logit = w.head_bias;
    for (int k = 0; k < HIDDEN; ++k) {
      const float in_gate = _sigmoid(g[k]);
      const float forget_gate = _sigmoid(g[HIDDEN + k]);
      const float cell_gate = std::tanh(g[2 * HIDDEN + k]);
      const float out_gate = _sigmoid(g[3 * HIDDEN + k]);
      s.c[k] = forget_gate * s.c[k] + in_gate * cell_gate;
      s.h[k] = out_gate * std::tanh(s.c[k]);
      logit += w.head_weight[k] * std::max(s.h[k], 0.0f);
    }
    probabilities_.push_back(_sigmoid(logit));
  }
}

std::vector<float> speech_probabilities(std::shared_ptr<const VadModel> model,
                                        std::span<const float> samples) {
  VoiceActivityDetector d(std::move(model));
  d.feed(samples);
  d.finish();
  return d.probabilities();
}

}  // namespace tarnwick::speech
