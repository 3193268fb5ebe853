#include "ops/linear.h"

#include <cassert>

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
  float* acc = accumulate ? scratch.acc : y;
  // The callers size the scratch for the rows they pass (LinearScratch).
  assert(acc != nullptr && (!lw.int8() || (scratch.q != nullptr && scratch.row_factor != nullptr)));
  if (lw.int8()) {
#pragma omp parallel for schedule(static) if (m * in >= PARALLEL_ELEMENTS)
    for (int64_t r = 0; r < m; ++r)
      scratch.row_factor[r] = k.quantize_shifted(x + r * in, scratch.q + r * in, in);
    runner.matmul(lw.w, scratch.q, m, acc);
    col_factor = lw.col_factor.data();
    col_offset = lw.w.shift_sums.data();
  } else {
    runner.matmul(lw.w, x, m, acc);
  }
  auto row_factor = [&](int64_t r) { return lw.int8() ? scratch.row_factor[r] : 1.0f; };
  if (bias == nullptr && col_factor == nullptr && act == Activation::NONE && !accumulate) return;

  if (m >= 8 || m * out < PARALLEL_ELEMENTS) {
#pragma omp parallel for schedule(static) if (m * out >= PARALLEL_ELEMENTS)
    for (int64_t r = 0; r < m; ++r)
      k.dequantize(acc + r * out, y + r * out, out, row_factor(r), col_factor, col_offset, bias,
                   act, accumulate);
  } else {
    // Few long rows (the vocabulary projection of a decoder step): split the columns.
    constexpr int64_t CHUNK = 4096;
    const int64_t chunks = (out + CHUNK - 1) / CHUNK;
#pragma omp parallel for schedule(static) collapse(2)
    for (int64_t r = 0; r < m; ++r)
      for (int64_t c = 0; c < chunks; ++c) {
        const int64_t begin = c * CHUNK;
        const int64_t n = out - begin < CHUNK ? out - begin : CHUNK;
        k.dequantize(acc + r * out + begin, y + r * out + begin, n, row_factor(r),
                     col_factor ? col_factor + begin : nullptr,
                     col_offset ? col_offset + begin : nullptr, bias ? bias + begin : nullptr, act,
                     accumulate);
      }
  }
}

void layer_norm(const float* x, float* y, int64_t m, int64_t n, const float* gamma,
                const float* beta, float eps) {
  const auto& k = primitives::kernels();
#pragma omp parallel for schedule(static) if (m * n >= PARALLEL_ELEMENTS)
  for (int64_t r = 0; r < m; ++r) k.layer_norm(x + r * n, y + r * n, n, gamma, beta, eps);
}

}  // namespace tarnwick::speech::ops
