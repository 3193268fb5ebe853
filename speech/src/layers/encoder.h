// The audio encoder: two convolutions with GELU, learned-or-sinusoid positions, pre-norm
// transformer layers, a final LayerNorm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layers/blocks.h"
#include "layers/weight_reader.h"
#include "ops/attention.h"
#include "ops/linear.h"
#include "primitives/onednn.h"
#include "speech/whisper.h"

namespace tarnwick::speech::layers {

struct EncoderLayerWeights {
  SelfAttentionWeights self_attention;
  FeedForwardWeights ffn;
};

struct EncoderWeights {
  int n_mels = 0;
  int positions = 0;  // output frames; the input has 2 * positions mel frames
  int d_model = 0;
  int heads = 0;
  int ffn = 0;
  float eps = 1e-5f;
  ops::Activation act = ops::Activation::GELU;
  primitives::PackedConv conv1, conv2;
  std::vector<float> position_embedding;  // [positions][d_model]
  std::vector<EncoderLayerWeights> layers;
  ops::NormWeights norm;

  int dh() const { return d_model / heads; }
};

// The encoder under "encoder/" in the reader's file, each layer from its own scope
// ("encoder/layer_<i>"). `dims` are the model's, already checked against the file; `eps` is the
// LayerNorm epsilon. Throws ModelError naming the variable at fault.
EncoderWeights read_encoder(WeightReader& r, const ModelDims& dims, float eps);

// Where the encoder keeps its intermediates. `temporary` buffers are dead once encode()
// returns (the session lets other data reuse them); `x` and `out` are not.
struct EncoderBuffers {
  // temporary
  float* mel = nullptr;     // the input window transposed, [2 positions][n_mels]
  float* conv1 = nullptr;   // [2 positions][d_model]
  float* qkv = nullptr;     // [positions][3 d_model]
  float* attention = nullptr;  // [positions][d_model]
  float* ffn = nullptr;     // [positions][ffn]
  uint8_t* q = nullptr;     // [positions][max(d_model, ffn)]
  float* row_factor = nullptr;  // [positions]
  float* acc = nullptr;     // [positions][d_model]
  float* scores = nullptr;  // [group][positions][positions]
  ops::Bfloat16Attention low;  // set when the plan asks for bfloat16 attention products
  // kept
  float* x = nullptr;    // [positions][d_model] residual stream
  float* out = nullptr;  // [positions][d_model] normalised output
};

struct EncoderPlan {
  int group = 1;  // heads per attention pass
  bool bfloat16_attention = false;
  size_t mel, conv1, qkv, attention, ffn, q, row_factor, acc, scores, x, out;  // bytes
  size_t qkv16 = 0, probabilities16 = 0;  // bytes, for bfloat16 attention
};

// bfloat16_attention: the attention products take bfloat16 factors (one head at a time).
EncoderPlan plan_encoder(const EncoderWeights& w, bool bfloat16_attention = false);

// mel: [n_mels][2 * positions]. Leaves the encoder output in b.out.
void encode(primitives::Runner& runner, const EncoderWeights& w, const EncoderPlan& plan,
            const float* mel, const EncoderBuffers& b);

}  // namespace tarnwick::speech::layers
