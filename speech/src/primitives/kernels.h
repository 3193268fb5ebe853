// Vectorised loops over raw float rows: the element-wise work around the matrix products.
// One implementation, compiled once per instruction set (kernels_<isa>.cpp); kernels() picks
// the best one this CPU runs, once. Callers parallelise over rows; a kernel is serial.
#pragma once

#include <cstdint>

namespace tarnwick::speech::primitives {

enum class Activation { NONE, GELU, GELU_TANH, RELU };

inline constexpr int KV_BLOCK = 16;        // key positions per attention block
inline constexpr int ATTENTION_ROWS = 8;   // score rows the attention kernel needs

// Attention of `rows` query rows of one head over keys stored in blocks of KV_BLOCK positions:
// block j's keys sit at k_base + blocks[j] * block_stride as [dh][16], its values at
// v_base + blocks[j] * block_stride as [16][dh] (strides in elements; elements are float, or
// IEEE half when `half`). Row r sees n_keys keys, plus r more when `causal` (the tokens of one
// step before it). q is already scaled by 1/sqrt(dh). `scores` holds ATTENTION_ROWS rows of
// scores_stride floats (at least the keys rounded up to 16). When `capture` is not null each
// row's scores before the softmax are copied there.
struct AttentionCall {
  const float* q = nullptr;
  int64_t q_stride = 0;
  int rows = 0;
  int dh = 0;
  int n_keys = 0;
  bool causal = false;
  const void* k_base = nullptr;
  const void* v_base = nullptr;
  bool half = false;
  const int32_t* blocks = nullptr;
  int64_t block_stride = 0;
  float* scores = nullptr;
  int64_t scores_stride = 0;
  float* out = nullptr;
  int64_t out_stride = 0;
  float* capture = nullptr;
  int64_t capture_stride = 0;
};

struct Kernels {
  const char* isa;

  // y = (x - mean) / sqrt(var + eps) * gamma + beta over n values. y may equal x.
  void (*layer_norm)(const float* x, float* y, int64_t n, const float* gamma, const float* beta,
                     float eps);

  // q = round_half_even(x * 127 / max|x|); returns max|x| / 127, the factor that undoes it
  // (1 for an all-zero row).
  float (*quantize)(const float* x, int8_t* q, int64_t n);

  // The same plus 128, as unsigned bytes (1 to 255): every instruction set multiplies unsigned
  // by signed bytes natively, while signed by signed takes oneDNN a slow path without VNNI.
  float (*quantize_shifted)(const float* x, uint8_t* q, int64_t n);

  // y[j] = act((acc[j] - col_offset[j]) * row_factor * col_factor[j] + bias[j]), or y[j] += that
  // when `accumulate`. col_factor and bias may be null (1 and 0); col_offset is read only with
  // col_factor, and may be null then too (0). y may equal acc when not accumulating. The
  // epilogue of every dense layer, int8 or float.
  void (*dequantize)(const float* acc, float* y, int64_t n, float row_factor,
                     const float* col_factor, const float* col_offset, const float* bias,
                     Activation act, bool accumulate);

  // In-place softmax of n values.
  void (*softmax)(float* x, int64_t n);

  // log(sum(exp(x))) of n values, -inf when every value is -inf (or n is 0).
  float (*log_sum_exp)(const float* x, int64_t n);

  // y += x
  void (*add)(float* y, const float* x, int64_t n);

  void (*half_to_float)(const uint16_t* h, float* f, int64_t n);
  void (*bfloat16_to_float)(const uint16_t* h, float* f, int64_t n);

  // Rounds to nearest even, as the CPU's conversion instructions do.
  void (*float_to_half)(const float* f, uint16_t* h, int64_t n);

  void (*attention)(const AttentionCall& call);
};

const Kernels& kernels();
// Every kernel set this CPU can run, best first (tests compare them).
const Kernels* const* runnable_kernels(int* count);

}  // namespace tarnwick::speech::primitives
