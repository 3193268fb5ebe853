/*
 * Builds the variable names and expected shapes for the self-attention and feed-forward parts of
 * one layer, and leaves lookup, checks, quantisation and packing to the WeightReader.
 */
#include "layers/blocks.h"

namespace tarnwick::speech::layers {

SelfAttentionWeights read_self_attention(WeightReader& r, const std::string& layer, int64_t d, int64_t typical_m,
                                         float queries_scale) {
  const std::string scope = layer + "/self_attention";
  SelfAttentionWeights w;
  w.norm = r.norm(scope + "/layer_norm", d);
  // Of the 3 * d output rows only the first d, the queries, are multiplied by the scale; key and
  // value rows keep their stored magnitude.
  w.qkv = r.linear(scope + "/linear_0", 3 * d, d, typical_m, d,
                   static_cast<float>(r.scalar(scope + "/queries_scale", queries_scale)));
  w.out = r.linear(scope + "/linear_1", d, d, typical_m);
  return w;
}

FeedForwardWeights read_feed_forward(WeightReader& r, const std::string& layer, int64_t d, int64_t ffn,
                                     int64_t typical_m) {
  const std::string scope = layer + "/ffn";
  FeedForwardWeights w;
  w.norm = r.norm(scope + "/layer_norm", d);
  w.fc1 = r.linear(scope + "/linear_0", ffn, d, typical_m);
  w.fc2 = r.linear(scope + "/linear_1", d, ffn, typical_m);
  return w;
}

}  // namespace tarnwick::speech::layers
