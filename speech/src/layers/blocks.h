// The two blocks every transformer layer of Whisper has, as model.bin names them under the
// layer's scope: "self_attention" (LayerNorm, fused query/key/value projection, output
// projection) and "ffn" (LayerNorm, two dense layers).
#pragma once

#include <cstdint>
#include <string>

#include "layers/weight_reader.h"
#include "ops/linear.h"

namespace tarnwick::speech::layers {

struct SelfAttentionWeights {
  ops::NormWeights norm;
  ops::LinearWeights qkv;  // fused [q; k; v] rows; q rows and bias pre-scaled by 1/sqrt(dh)
  ops::LinearWeights out;
};

struct FeedForwardWeights {
  ops::NormWeights norm;
  ops::LinearWeights fc1, fc2;
};

// "<layer>/self_attention" of width d, packed for products of typical_m rows. The queries are
// scaled by the file's "<scope>/queries_scale" when it has one, else by `queries_scale`.
SelfAttentionWeights read_self_attention(WeightReader& r, const std::string& layer, int64_t d, int64_t typical_m,
                                         float queries_scale);

// "<layer>/ffn": d → ffn → d.
FeedForwardWeights read_feed_forward(WeightReader& r, const std::string& layer, int64_t d, int64_t ffn,
                                     int64_t typical_m);

}  // namespace tarnwick::speech::layers
