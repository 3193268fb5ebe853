// The text decoder: token and position embeddings, pre-norm layers of causal self-attention
// (cached), cross-attention over the encoded window and a feed-forward block, a final
// LayerNorm and the output projection (tied to the embeddings in Whisper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "layers/blocks.h"
#include "layers/weight_reader.h"
#include "ops/attention.h"
#include "ops/linear.h"
#include "speech/whisper.h"

namespace tarnwick::speech::layers {

struct DecoderLayerWeights {
  SelfAttentionWeights self_attention;  // causal, over the cached positions
  ops::NormWeights cross_norm;
  ops::LinearWeights cross_q;   // pre-scaled by 1/sqrt(dh)
  ops::LinearWeights cross_kv;  // fused [k; v] over the encoder output
  ops::LinearWeights cross_out;
  FeedForwardWeights ffn;
};

struct DecoderWeights {
  int vocab = 0;
  int positions = 0;  // longest sequence
  int d_model = 0;
  int heads = 0;
  int ffn = 0;
  float eps = 1e-5f;
  float embedding_scale = 1.0f;
  ops::Activation act = ops::Activation::GELU;
  // The same object when the projection is tied to the embeddings.
  std::shared_ptr<const ops::LinearWeights> embeddings;
  std::shared_ptr<const ops::LinearWeights> projection;
  std::vector<float> position_embedding;  // [positions][d_model]
  std::vector<DecoderLayerWeights> layers;
  ops::NormWeights norm;

  int dh() const { return d_model / heads; }
};

// The decoder under "decoder/" in the reader's file, each layer from its own scope
// ("decoder/layer_<i>"). `dims` are the model's, already checked against the file; `eps` is the
// LayerNorm epsilon. Throws ModelError naming the variable at fault.
DecoderWeights read_decoder(WeightReader& r, const ModelDims& dims, float eps);

// Buffers of one decoder step for up to `rows` token rows; grows, never shrinks.
class DecoderBuffers {
 public:
  void reserve(const DecoderWeights& w, int rows, int logit_rows, int audio_positions, int threads);

  float *x = nullptr, *h = nullptr, *qkv = nullptr, *attention = nullptr, *ffn = nullptr;
  uint8_t* q = nullptr;
  float *row_factor = nullptr, *acc = nullptr, *logits = nullptr;
  ops::AttentionScratch scratch;

 private:
  int rows_ = 0, logit_rows_ = 0, threads_ = 0;
  platform::Buffer buffer_;
};

// Runs `batch` sequences forward by n tokens each (tokens[b * n + i]) from cache.length().
// Logits go to b.logits: [batch][n][vocab] with all_positions, else [batch][vocab] for the
// last token of each sequence, followed (when extra_position >= 0, without all_positions) by
// [batch][vocab] for token extra_position of each sequence. capture[layer][head], when not null, receives that head's
// cross-attention scores before the softmax as [batch * n][audio positions].
void decode(primitives::Runner& runner, const DecoderWeights& w, ops::KvCache& cache,
            const ops::CrossKv& cross, const int32_t* tokens, int batch, int n, bool all_positions,
            int extra_position, float* const* const* capture, const DecoderBuffers& b);

// Rows of the encoder output projected at once into cross-attention keys and values: the
// scratch stays a few megabytes instead of the whole window's.
inline constexpr int CROSS_KV_ROWS = 300;

// Cross-attention keys and values of every layer from the encoder output [positions][d_model].
// kv (min(positions, CROSS_KV_ROWS) * 2 * d_model floats), q and row_factor are scratch.
void compute_cross_kv(primitives::Runner& runner, const DecoderWeights& w, const float* encoded,
                      int positions, ops::CrossKv& cross, float* kv, uint8_t* q, float* row_factor);

}  // namespace tarnwick::speech::layers
