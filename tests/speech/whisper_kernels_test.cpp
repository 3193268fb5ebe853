// The vector kernels of every instruction set this CPU runs, against double-precision sums.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "speech/src/primitives/kernels.h"

using namespace tarnwick::speech::primitives;

namespace {

// Each test below loops over this list, so a kernel set that the running CPU can't execute is
// never called.
std::vector<const Kernels*> all_kernels() {
  int n = 0;
  const Kernels* const* k = runnable_kernels(&n);
  // The braces hold two iterators, not two elements: k is a pointer to table entries, so vector's
  // range constructor copies the n entries it spans.
  return {k, k + n};
}

// The scale is a standard deviation, not a bound, so a few values land several times further out.
// The fixed seed gives the same data for each kernel set.
std::vector<float> random_floats(size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace

TEST(Kernels, GeluAndSoftmaxAreAccurate) {
  for (const Kernels* k : all_kernels()) {
    SCOPED_TRACE(k->isa);
    // GELU through the epilogue: y = gelu(acc * 1 + 0), over a wide range of inputs.
    std::vector<float> x(4001);
    // Covers -20 to 20 in steps of 0.01. The count of 4001 is odd, so a vector loop is left with a
    // remainder to handle too.
    for (size_t i = 0; i < x.size(); ++i) x[i] = -20.0f + 0.01f * static_cast<float>(i);
    std::vector<float> y(x.size());
    // The null column scales, offsets and bias leave only the factor 1, and the final false
    // overwrites y instead of adding to it, so y is the activation alone.
    k->dequantize(x.data(), y.data(), static_cast<int64_t>(x.size()), 1.0f, nullptr, nullptr, nullptr,
                  Activation::GELU, false);
    for (size_t i = 0; i < x.size(); ++i) {
      // The reference is the exact erf form of GELU, not the tanh approximation. The tolerance is
      // absolute up to |ref| = 1 and relative beyond: 2e-6 near zero, 4e-5 at x = 20.
      const double ref = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
      EXPECT_NEAR(y[i], ref, 2e-6 * std::max(1.0, std::fabs(ref))) << x[i];
    }
    std::vector<float> s = random_floats(1500, 8.0f, 1);
    s[3] = 80.0f;  // a dominant score must not overflow
    std::vector<double> ref(s.begin(), s.end());
    // Subtracting the maximum makes the largest exponent 0, so the reference sum lies between 1
    // and the number of scores.
    const double m = *std::max_element(ref.begin(), ref.end());
    double sum = 0;
    for (double& r : ref) sum += (r = std::exp(r - m));
    // softmax overwrites its input, and the tolerance below still needs the original scores.
    const std::vector<float> in = s;
    k->softmax(s.data(), static_cast<int64_t>(s.size()));
    // The allowed relative error grows with the distance from the maximum: a score 80 below it
    // gets 1e-6 + 80 * 6e-8 = 5.8e-6.
    for (size_t i = 0; i < s.size(); ++i) {
      // Forming x - max in float already costs half an ulp of the difference.
      const double relative = 1e-6 + 6e-8 * std::fabs(in[i] - m);
      // Below exp(-87) results are flushed to about 1.6e-38: nothing downstream can see them.
      EXPECT_NEAR(s[i], ref[i] / sum, relative * ref[i] / sum + 2e-38);
    }
  }
}

TEST(Kernels, LogSumExpOverAVocabularyWithSuppressedEntries) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const Kernels* k : all_kernels()) {
    SCOPED_TRACE(k->isa);
    std::vector<float> x = random_floats(51865, 4.0f, 2);
    for (size_t i = 0; i < x.size(); i += 3) x[i] = -inf;  // suppressed tokens
    // Index 17 is not a multiple of 3, so this entry was not suppressed above; it becomes the
    // row's maximum.
    x[17] = 60.0f;
    double m = -inf, sum = 0;
    for (float v : x) m = std::max(m, double(v));
    // A suppressed entry gives exp(-inf) = 0 and adds nothing. This holds only because m is finite
    // here.
    for (float v : x) sum += std::exp(double(v) - m);
    EXPECT_NEAR(k->log_sum_exp(x.data(), int64_t(x.size())), m + std::log(sum), 2e-5);
    // A row with a single finite entry is that entry; with none, -inf.
    std::vector<float> one(100, -inf);
    one[42] = -3.5f;
    EXPECT_NEAR(k->log_sum_exp(one.data(), 100), -3.5f, 1e-6);
    // With no finite entry, x - max would be -inf - -inf, which is NaN, so the plain formula can't
    // produce this answer. EXPECT_EQ fails on NaN as well.
    one[42] = -inf;
    EXPECT_EQ(k->log_sum_exp(one.data(), 100), -inf);
    EXPECT_EQ(k->log_sum_exp(one.data(), 0), -inf);
  }
}

TEST(Kernels, QuantizeRoundsHalfToEvenAndDequantizeScales) {
  for (const Kernels* k : all_kernels()) {
    SCOPED_TRACE(k->isa);
    // max |x| = 127 makes the scale exactly 1: the rounding itself shows.
    const std::vector<float> x = {127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -126.6f, 3.49f};
    std::vector<int8_t> q(x.size());
    EXPECT_EQ(k->quantize(x.data(), q.data(), static_cast<int64_t>(x.size())), 1.0f);
    // Ties separate the rounding modes: 0.5 gives 0 and 2.5 gives 2, where rounding half away from
    // zero would give 1 and 3. Truncation would turn -126.6 into -126.
    EXPECT_EQ(q, (std::vector<int8_t>{127, 0, 2, 2, 0, -2, -127, 3}));
    const std::vector<float> zero(5, 0.0f);
    // Filled with 9 so that a kernel that returns early on an all-zero row without writing the
    // output fails. The scale must be 1 there, since a maximum of 0 can't be divided by.
    std::vector<int8_t> qz(5, 9);
    EXPECT_EQ(k->quantize(zero.data(), qz.data(), 5), 1.0f);
    EXPECT_EQ(qz, std::vector<int8_t>(5, 0));
    // The shifted form is the same steps plus 128.
    std::vector<uint8_t> u(x.size());
    EXPECT_EQ(k->quantize_shifted(x.data(), u.data(), static_cast<int64_t>(x.size())), 1.0f);
    // Each value is the signed result plus 128: 0 becomes 128, -127 becomes 1 and 127 becomes 255.
    EXPECT_EQ(u, (std::vector<uint8_t>{255, 128, 130, 130, 128, 126, 1, 131}));

    const std::vector<float> acc = {10.0f, -20.0f, 30.0f};
    const std::vector<float> cols = {0.5f, 0.25f, 2.0f};
    const std::vector<float> bias = {1.0f, 2.0f, 3.0f};
    std::vector<float> y = {100.0f, 100.0f, 100.0f};
    // The final true adds to what y holds: 100 + 10 * 2 * 0.5 + 1 = 111, 100 - 20 * 2 * 0.25 + 2 =
    // 92 and 100 + 30 * 2 * 2 + 3 = 223.
    k->dequantize(acc.data(), y.data(), 3, 2.0f, cols.data(), nullptr, bias.data(),
                  Activation::NONE, true);
    EXPECT_EQ(y, (std::vector<float>{111.0f, 92.0f, 223.0f}));
    // Now the old y must be ignored. The activation comes after the bias: the middle value is -10
    // + 2 = -8, which RELU turns into 0.
    k->dequantize(acc.data(), y.data(), 3, 2.0f, cols.data(), nullptr, bias.data(),
                  Activation::RELU, false);
    EXPECT_EQ(y, (std::vector<float>{11.0f, 0.0f, 123.0f}));
    // Offsets come off the sums before any scaling.
    const std::vector<float> offsets = {4.0f, -4.0f, 30.0f};
    // First column: (10 - 4) * 2 * 0.5 + 1 = 7. In the third the offset cancels the sum and only
    // the bias of 3 remains.
    k->dequantize(acc.data(), y.data(), 3, 2.0f, cols.data(), offsets.data(), bias.data(),
                  Activation::NONE, false);
    EXPECT_EQ(y, (std::vector<float>{7.0f, -6.0f, 3.0f}));
  }
}

TEST(Kernels, HalfAndBfloat16ConvertExactly) {
  // All 16-bit patterns, so zeros of both signs, subnormals, infinities and NaNs are covered.
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  for (const Kernels* k : all_kernels()) {
    SCOPED_TRACE(k->isa);
    std::vector<float> f(all.size());
    k->half_to_float(all.data(), f.data(), static_cast<int64_t>(all.size()));
    // Bits are compared because -0 == +0 as floats. NaNs need only stay NaN, as their payload may
    // differ.
    for (size_t i = 0; i < all.size(); ++i) {
      const float ref = static_cast<float>(std::bit_cast<_Float16>(all[i]));
      if (std::isnan(ref))
        EXPECT_TRUE(std::isnan(f[i])) << i;
      else
        EXPECT_EQ(std::bit_cast<uint32_t>(f[i]), std::bit_cast<uint32_t>(ref)) << i;
    }
    // Back to half: every half survives the round trip; other floats round to nearest even,
    // in the vector body and in the scalar tail alike (an odd count).
    std::vector<uint16_t> back(all.size());
    // Leaving out one element makes the count odd. The pattern dropped, 0xFFFF, is a NaN, which
    // the loop below would skip anyway.
    k->float_to_half(f.data(), back.data(), static_cast<int64_t>(all.size()) - 1);
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (!std::isnan(f[i])) {
        EXPECT_EQ(back[i], all[i]) << i;
      }
    }
    std::vector<float> mixed = random_floats(1001, 3.0f, 9);
    // Pushes every third value to the edges of half's range: odd indices shrink to around 3e-6,
    // where halves are subnormal, and even ones grow to around 9e4, where many exceed 65504 and
    // become infinite.
    for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] *= (i % 2 ? 1e-6f : 3e4f);
    std::vector<uint16_t> h(mixed.size());
    k->float_to_half(mixed.data(), h.data(), static_cast<int64_t>(mixed.size()));
    for (size_t i = 0; i < mixed.size(); ++i)
      EXPECT_EQ(h[i], std::bit_cast<uint16_t>(static_cast<_Float16>(mixed[i]))) << mixed[i];
    // A bfloat16 is the upper 16 bits of a float, so widening is a pure shift and even NaN
    // patterns must match bit for bit.
    k->bfloat16_to_float(all.data(), f.data(), static_cast<int64_t>(all.size()));
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(f[i]), i << 16);
  }
}

TEST(Kernels, AttentionMatchesDirectSums) {
  // Head sizes on the register-blocked path (64) and off it (24, 8); one row and several (beams,
  // or the tokens of a prompt with the causal limit); keys and values as float and as half;
  // blocks stored out of order, as a shared cache holds them, the last one partly used.
  const std::vector<int32_t> table = {2, 0, 1};
  const int n_keys = 33;
  for (const int dh : {8, 24, 64})
    for (const int rows : {1, 5, 9})
      for (const bool causal : {false, true})
        for (const bool half : {false, true}) {
          SCOPED_TRACE("dh " + std::to_string(dh) + " rows " + std::to_string(rows) + (causal ? " causal" : "") +
                       (half ? " half" : ""));
          // Counted in elements, not bytes, so the same stride serves float and half storage. A
          // block holds dh * KV_BLOCK key elements followed by as many value elements.
          const int64_t stride = 2 * dh * KV_BLOCK;
          // With the causal limit row r sees n_keys + r keys, so 9 rows need 33 + 8 = 41.
          const int max_keys = n_keys + (causal ? rows - 1 : 0);
          // The table and the storage hold three blocks; more keys would index past both.
          ASSERT_LE((max_keys + KV_BLOCK - 1) / KV_BLOCK, 3);
          std::vector<float> storage = random_floats(static_cast<size_t>(3 * stride), 1.0f, 2);
          std::vector<uint16_t> halves(storage.size());
          for (size_t i = 0; i < storage.size(); ++i) {
            halves[i] = std::bit_cast<uint16_t>(static_cast<_Float16>(storage[i]));
            // In the half case the reference must read the rounded numbers the kernel sees, or the
            // rounding would count as kernel error.
            if (half) storage[i] = static_cast<float>(std::bit_cast<_Float16>(halves[i]));
          }
          const std::vector<float> q = random_floats(static_cast<size_t>(rows) * dh, 0.5f, 3);
          // Keys are stored by dimension, with KV_BLOCK positions side by side. Position KV_BLOCK
          // + 1 is in logical block 1, which the table maps to stored block 0, at column 1.
          auto key = [&](int t, int d) { return storage[table[t / KV_BLOCK] * stride + d * KV_BLOCK + t % KV_BLOCK]; };
          // Values are stored by position instead, with the dh elements of one position side by
          // side, after the block's keys.
          auto value = [&](int t, int d) {
            return storage[table[t / KV_BLOCK] * stride + dh * KV_BLOCK + (t % KV_BLOCK) * dh + d];
          };
          std::vector<double> out(static_cast<size_t>(rows) * dh, 0.0), scores(static_cast<size_t>(rows) * max_keys);
          for (int r = 0; r < rows; ++r) {
            const int keys = n_keys + (causal ? r : 0);
            double m = -1e300, sum = 0;
            for (int t = 0; t < keys; ++t) {
              double s = 0;
              for (int d = 0; d < dh; ++d) s += static_cast<double>(q[r * dh + d]) * key(t, d);
              // The score is the bare dot product: no division by sqrt(dh) takes place here or is
              // expected of the kernel.
              scores[r * max_keys + t] = s;
              m = std::max(m, s);
            }
            for (int t = 0; t < keys; ++t) sum += std::exp(scores[r * max_keys + t] - m);
            for (int t = 0; t < keys; ++t)
              for (int d = 0; d < dh; ++d) out[r * dh + d] += std::exp(scores[r * max_keys + t] - m) / sum * value(t, d);
          }
          for (const Kernels* k : all_kernels()) {
            SCOPED_TRACE(k->isa);
            std::vector<float> got(out.size()), capture(scores.size(), -1.0f);
            // Sized by ATTENTION_ROWS, not by rows, and wide enough for whole blocks even when the
            // last one is partly used.
            std::vector<float> scratch(ATTENTION_ROWS * 3 * KV_BLOCK);
            AttentionCall call;
            call.q = q.data();
            call.q_stride = dh;
            call.rows = rows;
            call.dh = dh;
            // This is the first row's key count; the causal flag is what extends it for later
            // rows.
            call.n_keys = n_keys;
            call.causal = causal;
            call.half = half;
            // Keys and values share one buffer, so both bases use the same block table and stride,
            // and v_base starts just past the first block's keys. The casts give both branches one
            // pointer type.
            call.k_base = half ? static_cast<const void*>(halves.data()) : storage.data();
            call.v_base = half ? static_cast<const void*>(halves.data() + dh * KV_BLOCK)
                               : static_cast<const void*>(storage.data() + dh * KV_BLOCK);
            call.blocks = table.data();
            call.block_stride = stride;
            call.scores = scratch.data();
            call.scores_stride = 3 * KV_BLOCK;
            call.out = got.data();
            call.out_stride = dh;
            call.capture = capture.data();
            call.capture_stride = max_keys;
            k->attention(call);
            for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(got[i], out[i], 1e-5) << i;
            // The capture holds scores from before the softmax. Only the keys a row may see are
            // compared; the rest of a shorter causal row is left unchecked.
            for (int r = 0; r < rows; ++r)
              for (int t = 0; t < n_keys + (causal ? r : 0); ++t)
                EXPECT_NEAR(capture[r * max_keys + t], scores[r * max_keys + t], 1e-5);
          }
        }
}

TEST(Kernels, LayerNormMatchesDirectSums) {
  // 77 is not a multiple of 4, 8 or 16, so vector loops of those widths must also handle a tail.
  const std::vector<float> x = random_floats(77, 3.0f, 4);
  const std::vector<float> gamma = random_floats(77, 1.0f, 5), beta = random_floats(77, 1.0f, 6);
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= 77;
  for (float v : x) var += (v - mean) * (v - mean);
  // Divides by the full count, not by 76: layer normalisation uses the population variance.
  var /= 77;
  for (const Kernels* k : all_kernels()) {
    SCOPED_TRACE(k->isa);
    std::vector<float> y(77);
    // The epsilon must match the one added to the variance, inside the square root, in the
    // reference below.
    k->layer_norm(x.data(), y.data(), 77, gamma.data(), beta.data(), 1e-5f);
    for (int i = 0; i < 77; ++i)
      EXPECT_NEAR(y[i], (x[i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i], 1e-5);
  }
}
