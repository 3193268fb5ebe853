/*
 * Loads the encoder weights, works out how many bytes each intermediate needs, and turns a mel
 * window into normalised encoder output. plan_encoder only computes sizes and the attention
 * grouping; the caller supplies memory of those sizes as EncoderBuffers and passes the same plan
 * to encode. There, two convolutions produce the residual stream in b.x, each layer adds to it
 * twice, and a last LayerNorm writes b.out.
 */
#include "layers/encoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "ops/attention.h"
#include "platform/team.h"

namespace tarnwick::speech::layers {

namespace {

// Attention scores of all heads at once would be 108 MB for 1500 positions and 12 heads;
// a few heads at a time keep them in cache-friendly, resident-memory-friendly pieces at no
// measured cost.
constexpr size_t SCORES_BYTES = size_t{16} << 20;

}  // namespace

EncoderWeights read_encoder(WeightReader& r, const ModelDims& dims, float eps) {
  EncoderWeights e;
  e.n_mels = dims.n_mels;
  e.positions = dims.n_audio_ctx;
  e.d_model = dims.n_audio_state;
  e.heads = dims.n_audio_head;
  e.eps = eps;
  e.act = r.activation("encoder/activation", 3);
  const int64_t d = e.d_model;
  const int64_t t = e.positions;
  e.ffn = static_cast<int>(r.file().get("encoder/layer_0/ffn/linear_0/weight").shape.at(0));
  // The first convolution keeps all 2 * t frames and the second, with stride 2, halves them: 3000
  // mel frames become 1500 positions.
  e.conv1 = r.conv("encoder/conv1", d, e.n_mels, 2 * t, 1, e.act);
  e.conv2 = r.conv("encoder/conv2", d, d, 2 * t, 2, e.act);
  e.position_embedding = r.floats("encoder/position_encodings/encodings", {t, d});
  const float queries_scale =
      static_cast<float>(r.scalar("encoder/queries_scale", 1.0 / std::sqrt(static_cast<double>(e.dh()))));
  // Every product of the encoder takes all the positions at once.
  for (int l = 0; l < dims.n_audio_layer; ++l) {
    const std::string scope = "encoder/layer_" + std::to_string(l);
    e.layers.push_back({read_self_attention(r, scope, d, t, queries_scale), read_feed_forward(r, scope, d, e.ffn, t)});
  }
  e.norm = r.norm("encoder/layer_norm", d);
  return e;
}

EncoderPlan plan_encoder(const EncoderWeights& w, bool bfloat16_attention) {
  EncoderPlan p;
  const size_t t = w.positions;
  const size_t d = w.d_model;
  const size_t f = w.ffn;
  p.bfloat16_attention = bfloat16_attention;
  if (bfloat16_attention) {
    // The extra bfloat16 buffers are sized for the fused projections of all heads but for the
    // probabilities of a single head, which is why the group below is held at 1.
    p.qkv16 = 3 * t * d * sizeof(uint16_t);
    p.probabilities16 = t * t * sizeof(uint16_t);
  }
  // Picks the largest divisor of the head count whose scores fit in SCORES_BYTES. With 12 heads
  // and 1000 positions a head takes 4,000,000 bytes, so 12 and 6 are too many and 4 fits. One head
  // is accepted even above the limit, so a group is always found for a positive head count.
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
  // One byte per element, wide enough for both the d-wide inputs and fc2's f-wide input.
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
  // A group that did not divide the heads would leave an incomplete last pass, and b.scores is
  // sized for exactly plan.group heads.
  assert(plan.group >= 1 && w.heads % plan.group == 0);
  const int64_t t = w.positions;
  const int64_t d = w.d_model;
  const int64_t frames = 2 * t;
  // Transposes from one row per mel band to one row per frame, the layout the convolution input
  // uses. Each task writes only its own frame's row, so they need no locking.
  platform::parallel_for(frames, [&](int64_t f, int) {
    for (int m = 0; m < w.n_mels; ++m) b.mel[f * w.n_mels + m] = mel[m * frames + f];
  });
  runner.conv(w.conv1, b.mel, b.conv1);
  runner.conv(w.conv2, b.conv1, b.x);  // [t][d] rows
  const auto& k = primitives::kernels();
  platform::parallel_for(t, [&](int64_t r, int) { k.add(b.x + r * d, w.position_embedding.data() + r * d, d); });

  const ops::LinearScratch scratch{b.q, b.row_factor, b.acc};
  for (const EncoderLayerWeights& layer : w.layers) {
    // Inside the loop b.out is just scratch for the normalised input of each block.
    ops::layer_norm(b.x, b.out, t, d, layer.self_attention.norm.gamma.data(), layer.self_attention.norm.beta.data(),
                    w.eps);
    ops::linear(runner, layer.self_attention.qkv, b.out, t, b.qkv, ops::Activation::NONE, false, scratch);
    // b.low is handed over only when the plan asked for bfloat16, so it must have been filled in
    // for such a plan and may stay unset otherwise.
    ops::encoder_attention(runner, b.qkv, w.positions, w.heads, w.dh(), plan.group, b.scores,
                           b.attention, plan.bfloat16_attention ? &b.low : nullptr);
    ops::linear(runner, layer.self_attention.out, b.attention, t, b.x, ops::Activation::NONE, true, scratch);
    ops::layer_norm(b.x, b.out, t, d, layer.ffn.norm.gamma.data(), layer.ffn.norm.beta.data(), w.eps);
    ops::linear(runner, layer.ffn.fc1, b.out, t, b.ffn, w.act, false, scratch);
    ops::linear(runner, layer.ffn.fc2, b.ffn, t, b.x, ops::Activation::NONE, true, scratch);
  }
  // Only from here on does b.out hold the encoder output; b.x keeps the stream before
  // normalisation.
  ops::layer_norm(b.x, b.out, t, d, w.norm.gamma.data(), w.norm.beta.data(), w.eps);
}

}  // namespace tarnwick::speech::layers
