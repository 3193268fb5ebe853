/*
 * Computes a dense layer in two stages, and layer normalisation row by row. The matrix product
 * first leaves raw sums, then the dequantize kernel turns them into the output with scales, bias
 * and activation. For int8 weights the inputs are quantised beforehand, and the row factors found
 * there are used again in the second stage.
 */
#include "ops/linear.h"

#include <cassert>

#include "platform/team.h"

namespace tarnwick::speech::ops {

namespace {

// Below this many elements a parallel region costs more than it saves (decoder steps).
constexpr int64_t PARALLEL_ELEMENTS = 1 << 15;

}  // namespace

void linear(primitives::Runner& runner, const LinearWeights& lw, const float* x, int64_t m,
            float* y, Activation act, bool accumulate, const LinearScratch& scratch) {
  const auto& k = primitives::kernels();
  const int64_t in = lw.inputs();
  const int64_t out = lw.outputs();
  const float* bias = lw.bias.empty() ? nullptr : lw.bias.data();
  const float* col_factor = nullptr;
  const float* col_offset = nullptr;
  // Without accumulation the sums go straight into y and are finished in place; with it they need
  // their own buffer, since y's old values must survive the product.
  float* acc = accumulate ? scratch.acc : y;
  // The callers size the scratch for the rows they pass (LinearScratch).
  assert(acc != nullptr && (!lw.int8() || (scratch.q != nullptr && scratch.row_factor != nullptr)));
  if (lw.int8()) {
    platform::parallel_for(m, [&](int64_t r, int) {
      scratch.row_factor[r] = k.quantize_shifted(x + r * in, scratch.q + r * in, in);
    }, m * in >= PARALLEL_ELEMENTS);
    runner.matmul(lw.w, scratch.q, m, acc);
    col_factor = lw.col_factor.data();
    col_offset = lw.w.shift_sums.data();
  } else {
    runner.matmul(lw.w, x, m, acc);
  }
  auto row_factor = [&](int64_t r) { return lw.int8() ? scratch.row_factor[r] : 1.0f; };
  // A plain float product is already complete in y here; int8 sums still need their scales, so a
  // non-null col_factor prevents the exit.
  if (bias == nullptr && col_factor == nullptr && act == Activation::NONE && !accumulate) return;

  if (m >= 8 || m * out < PARALLEL_ELEMENTS) {
    platform::parallel_for(m, [&](int64_t r, int) {
      k.dequantize(acc + r * out, y + r * out, out, row_factor(r), col_factor, col_offset, bias,
                   act, accumulate);
    }, m * out >= PARALLEL_ELEMENTS);
  } else {
    // Few long rows (the vocabulary projection of a decoder step): split the columns.
    constexpr int64_t CHUNK = 4096;
    // With m = 1 and out = 50000 this gives 13 chunks: twelve of 4096 columns and a last one of
    // 848.
    const int64_t chunks = (out + CHUNK - 1) / CHUNK;
    platform::parallel_for(m * chunks, [&](int64_t task, int) {
        const int64_t r = task / chunks;
        const int64_t begin = task % chunks * CHUNK;
        const int64_t n = out - begin < CHUNK ? out - begin : CHUNK;
        // The per-column arrays move with the chunk, but a null one must stay null: adding begin
        // would make it look present.
        k.dequantize(acc + r * out + begin, y + r * out + begin, n, row_factor(r),
                     col_factor ? col_factor + begin : nullptr,
                     col_offset ? col_offset + begin : nullptr, bias ? bias + begin : nullptr, act,
                     accumulate);
    });
  }
}

void layer_norm(const float* x, float* y, int64_t m, int64_t n, const float* gamma,
                const float* beta, float eps) {
  const auto& k = primitives::kernels();
  platform::parallel_for(m, [&](int64_t r, int) { k.layer_norm(x + r * n, y + r * n, n, gamma, beta, eps); },
                         m * n >= PARALLEL_ELEMENTS);
}

}  // namespace tarnwick::speech::ops
