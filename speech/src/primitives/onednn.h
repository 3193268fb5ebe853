// oneDNN behind a small surface: packed weight matrices and convolutions prepared at load, and
// a Runner that executes matrix products, convolutions and softmaxes for one session.
//
// Primitives are created the first time a shape is seen with a team size and kept by the
// Runner, so repeated shapes (every decoder step of a batch) create nothing and allocate
// nothing: arguments go through preallocated memory objects and the C execute call.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/memory.h"
#include "primitives/kernels.h"

namespace tarnwick::speech::primitives {

const dnnl::engine& cpu_engine();

// The matrix W of y = x · Wᵀ (W is [rows = outputs][cols = inputs] in the model file), in the
// layout oneDNN's fastest kernel for this CPU reads. int8 or float32.
struct PackedMatrix {
  int64_t rows = 0;
  int64_t cols = 0;
  bool int8 = false;
  // int8 inputs are multiplied shifted by +128 (unsigned bytes); 128 times each row's sum of
  // weights takes that back out of the product's sums.
  std::vector<float> shift_sums;
  int64_t typical_m = 0;  // the row count it was packed for
  dnnl::memory::desc desc;
  platform::Buffer storage;
  dnnl::memory memory;

  // Reads row `row` back as floats (int8 values unscaled). For embedding lookups.
  void read_row(int64_t row, float* out) const;
};

// Whether oneDNN's int8 products are exact for weights over the full ±127 range. Without VNNI
// (AVX2, AVX-512 before Cascade Lake) the kernels add pairs of u8·s8 products in saturating
// 16-bit sums, exact only for weights within ±63. Measured once by running such products.
bool int8_full_range_exact();

// Whether this CPU multiplies bfloat16 in hardware (AVX-512 BF16 or AMX, as oneDNN may use
// them): only there are bfloat16 products faster than float32 ones.
bool bfloat16_native();

// Whether the float (and, where the encoder uses them, bfloat16) products oneDNN computes for
// the engine come out the same, bit for bit, whatever the team size (1 up to
// default_threads()). Measured once, on whisper's shapes: some
// kernels split a long sum among the threads when there are few rows to share (oneDNN's AVX2
// gemm does for an encoder head's weighted values), and then each team size rounds
// differently. Where they do, the automatic thread count keeps one team size throughout.
bool team_size_keeps_results();

// Packs `plain`, [rows][cols] row-major int8_t or float. typical_m is the number of input rows
// the matrix will mostly be multiplied with (the layout may depend on it).
PackedMatrix pack_matrix(const void* plain, int64_t rows, int64_t cols, bool int8,
                         int64_t typical_m);

// A 1-D convolution with kernel 3 and padding 1 followed by an activation, prepared for a fixed
// input width. Input and output are [width][channels] rows: oneDNN's direct kernels take that
// layout at any stride, while channel-first outputs pushed the strided convolution onto its
// reference implementation (200 s per window).
struct PackedConv {
  dnnl::memory::desc src_desc, weights_desc, bias_desc, dst_desc;
  int64_t stride = 1;
  Activation act = Activation::NONE;
  platform::Buffer weights_storage;
  dnnl::memory weights;
  std::vector<float> bias;
};

// weights: [out][in][3] float.
PackedConv pack_conv(const float* weights, const float* bias, int64_t in_channels,
                     int64_t out_channels, int64_t width, int64_t stride, Activation act);

// Executes on the calling thread's OpenMP team. One Runner per session; not shared.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // y[m][rows] = x[m][cols] · Wᵀ, x float, or for int8 weights unsigned bytes (quantised inputs
  // shifted by +128). For int8 the result holds the integer sums (exact up to float rounding),
  // the shift included (shift_sums removes it). Bias and activation are the caller's epilogue:
  // oneDNN's fused post-ops allocate on every call.
  void matmul(const PackedMatrix& w, const void* x, int64_t m, float* y);

  // c = a · b for plain tensors described by their descriptors (strided views allowed): float,
  // or bfloat16 factors with a float product.
  void matmul(const dnnl::memory::desc& a, const dnnl::memory::desc& b,
              const dnnl::memory::desc& c, const void* pa, const void* pb, float* pc);

  // Softmax along the last axis of a plain float tensor, in place.
  void softmax(const dnnl::memory::desc& x, float* px);
  // The same into `y`, which may be of another type (bfloat16).
  void softmax(const dnnl::memory::desc& x, const dnnl::memory::desc& y, const float* px,
               void* py);

  // Copies a tensor into another layout and type (a strided float view into dense bfloat16).
  void reorder(const dnnl::memory::desc& from, const dnnl::memory::desc& to, const void* pfrom,
               void* pto);

  void conv(const PackedConv& w, const float* src, float* dst);

 private:
  struct Entry;
  struct Key;
  enum class Kind { LINEAR, MATMUL, SOFTMAX, REORDER, CONV };
  Entry& linear_entry(const PackedMatrix& w, int64_t m);
  // The entry of `kind` for these argument descriptors (at most three, in order), made by
  // `describe` the first time they are seen; `what` names the work in a failure.
  Entry& shaped_entry(Kind kind, std::initializer_list<std::pair<int, dnnl::memory::desc>> args,
                      const char* what,
                      const std::function<dnnl::primitive_desc_base()>& describe);
  Entry& add_entry(std::unique_ptr<Entry> e, const dnnl::primitive_desc_base& pd);
  void execute(Entry& e, std::initializer_list<std::pair<int, const void*>> args);

  dnnl::stream stream_;
  platform::Buffer scratch_;
  dnnl::memory scratch_memory_;
  std::map<Key, Entry*> linear_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace tarnwick::speech::primitives
