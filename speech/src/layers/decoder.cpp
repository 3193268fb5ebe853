/*
 * Loads the decoder weights, lays out the working memory of a step and runs tokens through the
 * layers to logits. The cross-attention keys and values must be computed from the encoder output
 * before a step reads them, and the buffers reserved for the step's row counts. Within a step b.x
 * carries the residual stream: each block normalises it into b.h, works in the other buffers and
 * adds its result back. The key/value cache is opened once before the layer loop and closed once
 * after it.
 */
#include "layers/decoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

namespace tarnwick::speech::layers {

namespace {

constexpr int64_t TYPICAL_ROWS = 8;  // beams of one step: the shape to pack for

// One layer under `scope` ("decoder/layer_3"): width d, encoder width audio_d over
// audio_positions (the cross keys and values are made from the whole window at once).
DecoderLayerWeights read_layer(WeightReader& r, const std::string& scope, int64_t d, int64_t ffn, int64_t audio_d,
                               int64_t audio_positions, float queries_scale) {
  DecoderLayerWeights lw;
  lw.self_attention = read_self_attention(r, scope, d, TYPICAL_ROWS, queries_scale);
  lw.cross_norm = r.norm(scope + "/attention/layer_norm", d);
  // A layer's own queries_scale wins over the decoder-wide value passed in, the same precedence
  // read_self_attention applies.
  lw.cross_q = r.linear(scope + "/attention/linear_0", d, d, TYPICAL_ROWS, d,
                        static_cast<float>(r.scalar(scope + "/attention/queries_scale", queries_scale)));
  lw.cross_kv = r.linear(scope + "/attention/linear_1", 2 * d, audio_d, audio_positions);
  lw.cross_out = r.linear(scope + "/attention/linear_2", d, d, TYPICAL_ROWS);
  lw.ffn = read_feed_forward(r, scope, d, ffn, TYPICAL_ROWS);
  return lw;
}

}  // namespace

DecoderWeights read_decoder(WeightReader& r, const ModelDims& dims, float eps) {
  DecoderWeights w;
  w.vocab = dims.n_vocab;
  w.positions = dims.n_text_ctx;
  w.d_model = dims.n_text_state;
  w.heads = dims.n_text_head;
  w.eps = eps;
  w.act = r.activation("decoder/activation", r.file().spec_revision());
  const int64_t d = w.d_model;
  // The feed-forward width is not among the dims, so layer 0's weight supplies it; every layer is
  // then checked against that width when its ffn block is read.
  w.ffn = static_cast<int>(r.file().get("decoder/layer_0/ffn/linear_0/weight").shape.at(0));
  // Without the flag the scale stays 1. With it, a width of 384 multiplies each token embedding by
  // about 19.6 before the position is added.
  if (r.scalar("decoder/scale_embeddings", 0) != 0) w.embedding_scale = std::sqrt(static_cast<float>(d));
  // Both reads go through shared_linear, so a projection that resolves to the same weight and bias
  // as the embeddings reuses the packed matrix instead of holding a second copy.
  w.embeddings = r.shared_linear("decoder/embeddings", w.vocab, d, TYPICAL_ROWS);
  w.projection = r.shared_linear("decoder/projection", w.vocab, d, TYPICAL_ROWS);
  w.position_embedding = r.floats("decoder/position_encodings/encodings", {w.positions, d});
  // The fallback moves attention's division by sqrt(dh) into the query weights: width 512 with 8
  // heads gives dh = 64 and a scale of 0.125.
  const float queries_scale =
      static_cast<float>(r.scalar("decoder/queries_scale", 1.0 / std::sqrt(static_cast<double>(w.dh()))));
  for (int l = 0; l < dims.n_text_layer; ++l)
    w.layers.push_back(read_layer(r, "decoder/layer_" + std::to_string(l), d, w.ffn, dims.n_audio_state,
                                  dims.n_audio_ctx, queries_scale));
  w.norm = r.norm("decoder/layer_norm", d);
  return w;
}

void DecoderBuffers::reserve(const DecoderWeights& w, int rows, int logit_rows, int audio_positions,
                             int threads) {
  // The three limits grow independently: 8 rows, 8 logit rows and 4 threads followed by a request
  // for 2, 16 and 1 leaves 8, 16 and 4. Growing replaces the whole block, so pointers copied out
  // earlier and logits not yet read are lost.
  if (rows <= rows_ && logit_rows <= logit_rows_ && threads <= threads_) return;
  rows_ = std::max(rows, rows_);
  logit_rows_ = std::max(logit_rows, logit_rows_);
  threads_ = std::max(threads, threads_);
  const size_t m = std::max(rows_, logit_rows_);  // the projection may take more rows than the step (logits_at)
  const size_t d = w.d_model;
  const size_t f = w.ffn;
  // One score scratch serves self-attention, with up to w.positions keys, and cross-attention,
  // with audio_positions keys, so the longer one decides. The stride is rounded up to whole
  // blocks: if KV_BLOCK were 16, 1500 keys would take 1504.
  const int64_t keys = std::max(audio_positions, w.positions);
  const int64_t stride = (keys + primitives::KV_BLOCK - 1) / primitives::KV_BLOCK * primitives::KV_BLOCK;
  // Rounding to 64 bytes keeps each array at a multiple of 64 from the start of the block: 17
  // floats are 68 bytes and take 128.
  auto floats = [](size_t n) { return (n * sizeof(float) + 63) / 64 * 64; };
  // The order here must match the take() calls below, which hand out the sizes by index. The sixth
  // entry counts bytes rather than floats, and is max(d, f) wide because the same scratch serves
  // products with d input columns and fc2 with f.
  const size_t sizes[] = {floats(m * d),     floats(m * d), floats(m * 3 * d), floats(m * d),
                          floats(m * f),     (m * std::max(d, f) + 63) / 64 * 64,
                          floats(m),         floats(m * d),
                          floats(static_cast<size_t>(logit_rows_) * w.vocab),
                          floats(static_cast<size_t>(threads_) * primitives::ATTENTION_ROWS * stride)};
  size_t total = 0;
  for (size_t s : sizes) total += s;
  buffer_ = platform::Buffer(total);
  char* p = buffer_.as<char>();
  auto take = [&](size_t bytes) {
    char* at = p;
    p += bytes;
    return at;
  };
  x = reinterpret_cast<float*>(take(sizes[0]));
  h = reinterpret_cast<float*>(take(sizes[1]));
  qkv = reinterpret_cast<float*>(take(sizes[2]));
  attention = reinterpret_cast<float*>(take(sizes[3]));
  ffn = reinterpret_cast<float*>(take(sizes[4]));
  q = reinterpret_cast<uint8_t*>(take(sizes[5]));
  row_factor = reinterpret_cast<float*>(take(sizes[6]));
  acc = reinterpret_cast<float*>(take(sizes[7]));
  logits = reinterpret_cast<float*>(take(sizes[8]));
  scratch.scores = reinterpret_cast<float*>(take(sizes[9]));
  scratch.stride = stride;
}

void decode(primitives::Runner& runner, const DecoderWeights& w, ops::KvCache& cache,
            const ops::CrossKv& cross, const int32_t* tokens, int batch, int n, bool all_positions,
            int extra_position, float* const* const* capture, const DecoderBuffers& b) {
  // The session checked these against its callers' input.
  assert(batch == cache.batch() && n >= 1 && cache.length() + n <= w.positions);
  assert(extra_position < n && (!all_positions || extra_position < 0));
  // Rows are grouped by sequence: token i of sequence s sits in row s * n + i of every buffer
  // below.
  const int64_t m = int64_t{batch} * n;
  const int64_t d = w.d_model;
  const int length = cache.length();
  const ops::LinearWeights& emb = *w.embeddings;
  // Every sequence starts at the same cached length, so r % n gives the offset within its own
  // tokens. With batch 2, n 3 and length 10, row 4 is the second token of the second sequence and
  // takes position 11.
  for (int64_t r = 0; r < m; ++r) {
    const int32_t token = tokens[r];
    float* x = b.x + r * d;
    emb.w.read_row(token, x);
    // A row of an int8 matrix comes back in quantised units, so its col_factor has to be applied
    // here; folding it into embedding_scale leaves one multiplication per element.
    const float scale = (emb.int8() ? emb.col_factor[token] : 1.0f) * w.embedding_scale;
    const float* pos = w.position_embedding.data() + (length + r % n) * d;
    for (int64_t i = 0; i < d; ++i) x[i] = x[i] * scale + pos[i];
  }

  // Called once per step, not per layer, because all layers append the same n positions;
  // finish_append closes the step after the last layer has stored its keys and values.
  cache.prepare_append(n);
  const ops::LinearScratch scratch{b.q, b.row_factor, b.acc};
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const DecoderLayerWeights& layer = w.layers[l];
    const int li = static_cast<int>(l);
    ops::layer_norm(b.x, b.h, m, d, layer.self_attention.norm.gamma.data(), layer.self_attention.norm.beta.data(),
                    w.eps);
    ops::linear(runner, layer.self_attention.qkv, b.h, m, b.qkv, ops::Activation::NONE, false, scratch);
    ops::self_attention(cache, li, b.qkv, batch, n, w.heads, w.dh(), b.attention, b.scratch);
    // The true argument adds the product to b.x instead of overwriting it, which is what keeps the
    // residual connection; cross_out and fc2 do the same.
    ops::linear(runner, layer.self_attention.out, b.attention, m, b.x, ops::Activation::NONE, true, scratch);

    ops::layer_norm(b.x, b.h, m, d, layer.cross_norm.gamma.data(), layer.cross_norm.beta.data(), w.eps);
    // The fused projections in b.qkv have been consumed by now, so the buffer is reused for the
    // cross queries, which fill only d floats per row.
    ops::linear(runner, layer.cross_q, b.h, m, b.qkv, ops::Activation::NONE, false, scratch);
    // All m rows are passed as one run of queries, with no batch split: every sequence attends to
    // the same encoded window, and no order between rows matters here.
    ops::cross_attention(cross, li, b.qkv, static_cast<int>(m), w.heads, w.dh(), b.attention,
                         capture ? capture[l] : nullptr, b.scratch);
    ops::linear(runner, layer.cross_out, b.attention, m, b.x, ops::Activation::NONE, true, scratch);

    ops::layer_norm(b.x, b.h, m, d, layer.ffn.norm.gamma.data(), layer.ffn.norm.beta.data(), w.eps);
    ops::linear(runner, layer.ffn.fc1, b.h, m, b.ffn, w.act, false, scratch);
    ops::linear(runner, layer.ffn.fc2, b.ffn, m, b.x, ops::Activation::NONE, true, scratch);
  }
  cache.finish_append(n);

  // Only the rows whose logits are wanted go through the final norm and the projection.
  int64_t rows = m;
  // With batch 2 and n 4, rows 3 and 7 move to rows 0 and 1 of b.h; an extra_position of 1 also
  // moves rows 1 and 5 to rows 2 and 3. The reserved logit_rows must then be at least 4, twice the
  // batch.
  if (!all_positions) {
    for (int s = 0; s < batch; ++s)
      std::copy_n(b.x + (int64_t{s} * n + n - 1) * d, d, b.h + int64_t{s} * d);
    rows = batch;
    if (extra_position >= 0) {
      for (int s = 0; s < batch; ++s)
        std::copy_n(b.x + (int64_t{s} * n + extra_position) * d, d, b.h + (int64_t{batch} + s) * d);
      rows = 2 * batch;
    }
    // The gathered rows are normalised in place, so layer_norm has to accept the same input and
    // output pointer.
    ops::layer_norm(b.h, b.h, rows, d, w.norm.gamma.data(), w.norm.beta.data(), w.eps);
  } else {
    ops::layer_norm(b.x, b.h, rows, d, w.norm.gamma.data(), w.norm.beta.data(), w.eps);
  }
  ops::linear(runner, *w.projection, b.h, rows, b.logits, ops::Activation::NONE, false, scratch);
}

void compute_cross_kv(primitives::Runner& runner, const DecoderWeights& w, const float* encoded,
                      int positions, ops::CrossKv& cross, float* kv, uint8_t* q, float* row_factor) {
  // No accumulation buffer is needed, since the product below overwrites kv rather than adding to
  // it.
  const ops::LinearScratch scratch{q, row_factor, nullptr};
  for (size_t l = 0; l < w.layers.size(); ++l)
    for (int first = 0; first < positions; first += CROSS_KV_ROWS) {
      // The last chunk may be short: 1400 positions make four chunks of 300 and one of 200. Each
      // pass overwrites kv, so set_rows must store the rows before the next one begins.
      const int rows = std::min(CROSS_KV_ROWS, positions - first);
      ops::linear(runner, w.layers[l].cross_kv, encoded + int64_t{first} * w.d_model, rows, kv,
                  ops::Activation::NONE, false, scratch);
      cross.set_rows(static_cast<int>(l), first, rows, kv);
    }
}

}  // namespace tarnwick::speech::layers
