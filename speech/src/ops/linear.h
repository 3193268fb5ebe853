// y = act(x · Wᵀ + b): the dense layer in its two compute types.
//
// int8: each input row is quantised on the fly with its own scale (127 / max|row|), multiplied
// with the int8 weights (one scale per output), and the integer sums are turned back into
// floats with both scales, the bias and the activation in one pass.
// float32: the same without the scales.
#pragma once

#include <cstdint>
#include <vector>

#include "primitives/kernels.h"
#include "primitives/onednn.h"

namespace tarnwick::speech::ops {

using primitives::Activation;

struct LinearWeights {
  primitives::PackedMatrix w;      // [outputs][inputs]
  std::vector<float> col_factor;   // int8: 1 / scale of each output row of W
  std::vector<float> bias;         // empty when the layer has none

  int64_t outputs() const { return w.rows; }
  int64_t inputs() const { return w.cols; }
  bool int8() const { return w.int8; }
};

// Buffers a call borrows, each sized for m rows: q (m * inputs bytes), row_factor (m), and acc
// (m * outputs floats, used only when accumulating).
struct LinearScratch {
  uint8_t* q = nullptr;
  float* row_factor = nullptr;
  float* acc = nullptr;
};

// y[m][outputs] = act(x[m][inputs] · Wᵀ + b), or y += that with `accumulate`.
void linear(primitives::Runner& runner, const LinearWeights& lw, const float* x, int64_t m,
            float* y, Activation act, bool accumulate, const LinearScratch& scratch);

// A LayerNorm's scale and shift, n values each.
struct NormWeights {
  std::vector<float> gamma, beta;
};

// Row-parallel helpers over [m][n] float rows.
void layer_norm(const float* x, float* y, int64_t m, int64_t n, const float* gamma,
                const float* beta, float eps);

}  // namespace tarnwick::speech::ops
