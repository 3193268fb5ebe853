#include "layers/encoder.h"

#include <algorithm>

#include "ops/attention.h"

namespace tarnwick::speech::layers {

namespace {

// Attention scores of all heads at once would be 108 MB for 1500 positions and 12 heads;
// a few heads at a time keep them in cache-friendly, resident-memory-friendly pieces at no
// measured cost.
constexpr size_t SCORES_BYTES = size_t{16} << 20;

}  // namespace

EncoderPlan plan_encoder(const EncoderWeights& w, bool bfloat16_attention) {
  EncoderPlan p;
  const size_t t = w.positions;
  const size_t d = w.d_model;
  const size_t f = w.ffn;
  p.bfloat16_attention = bfloat16_attention;
  if (bfloat16_attention) {
    p.qkv16 = 3 * t * d * sizeof(uint16_t);
    p.probabilities16 = t * t * sizeof(uint16_t);
  }
  for (int g = bfloat16_attention ? 1 : w.heads; g >= 1; --g)
    if (w.heads % g == 0 && (g * t * t * sizeof(float) <= SCORES_BYTES || g == 1)) {
      p.group = g;
      break;
    }
  p.mel = 2 * t * w.n_mels * sizeof(float);
  p.conv1 = 2 * t * d * sizeof(float);
  p.qkv = t * 3 * d * sizeof(float);
  p.attention = t * d * sizeof(float);
  p.ffn = t * f * sizeof(float);
  p.q = t * std::max(d, f);
  p.row_factor = t * sizeof(float);
  p.acc = t * d * sizeof(float);
  p.scores = static_cast<size_t>(p.group) * t * t * sizeof(float);
  p.x = t * d * sizeof(float);
  p.out = t * d * sizeof(float);
  return p;
}

void encode(primitives::Runner& runner, const EncoderWeights& w, const EncoderPlan& plan,
            const float* mel, const EncoderBuffers& b) {
  const int64_t t = w.positions;
  const int64_t d = w.d_model;
  const int64_t frames = 2 * t;
#pragma omp parallel for schedule(static)
  for (int64_t f = 0; f < frames; ++f)
    for (int m = 0; m < w.n_mels; ++m) b.mel[f * w.n_mels + m] = mel[m * frames + f];
  runner.conv(w.conv1, b.mel, b.conv1);
  runner.conv(w.conv2, b.conv1, b.x);  // [t][d] rows
  const auto& k = primitives::kernels();
#pragma omp parallel for schedule(static)
  for (int64_t r = 0; r < t; ++r) k.add(b.x + r * d, w.position_embedding.data() + r * d, d);

  const ops::LinearScratch scratch{b.q, b.row_factor, b.acc};
  for (const EncoderLayerWeights& layer : w.layers) {
    ops::layer_norm(b.x, b.out, t, d, layer.attention_gamma.data(), layer.attention_beta.data(), w.eps);
    ops::linear(runner, layer.qkv, b.out, t, b.qkv, ops::Activation::NONE, false, scratch);
    ops::encoder_attention(runner, b.qkv, w.positions, w.heads, w.dh(), plan.group, b.scores,
                           b.attention, plan.bfloat16_attention ? &b.low : nullptr);
    ops::linear(runner, layer.out, b.attention, t, b.x, ops::Activation::NONE, true, scratch);
    ops::layer_norm(b.x, b.out, t, d, layer.ffn_gamma.data(), layer.ffn_beta.data(), w.eps);
    ops::linear(runner, layer.fc1, b.out, t, b.ffn, w.act, false, scratch);
    ops::linear(runner, layer.fc2, b.ffn, t, b.x, ops::Activation::NONE, true, scratch);
  }
  ops::layer_norm(b.x, b.out, t, d, w.gamma.data(), w.beta.data(), w.eps);
}

}  // namespace tarnwick::speech::layers
