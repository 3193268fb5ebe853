/*
 * Fetches named variables from a model file, checks their shapes, converts them to float and packs
 * them for the matrix and convolution primitives, quantising linear weights when int8 is on.
 * Conversion has two stages: source() finds and validates the scales and may throw, then read()
 * converts any range without throwing, so it can run on worker threads. Linear weights are
 * assembled in one scratch buffer that successive calls reuse, and a variable is released once its
 * data has been consumed. Matrices that resolve to the same variables are packed once and shared.
 */
#include "layers/weight_reader.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "platform/team.h"
#include "primitives/kernels.h"
#include "speech/whisper.h"

namespace tarnwick::speech::layers {

using format::DType;
using format::Variable;

namespace {

std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

}  // namespace

// Quantised weights span -127 to 127 only where the primitives report that range as exact;
// elsewhere int8 weights are held to -63 to 63.
WeightReader::WeightReader(const format::ModelFile& file, bool int8)
    : file_(file), int8_(int8), weight_levels_(int8 && !primitives::int8_full_range_exact() ? 63 : 127) {}

// The order of dimensions counts as well as the number of elements: a [2, 3] variable is rejected
// where [3, 2] is expected.
const Variable& WeightReader::get(const std::string& name, const std::vector<int64_t>& shape) const {
  const Variable& v = file_.get(name);
  if (v.shape != shape)
    throw ModelError(file_.message(name, "has shape " + v.shape_text() + ", expected " + shape_text(shape)));
  return v;
}

// Only a missing variable yields the fallback; one with several elements is an error. A stored
// value passes through float, so it has float precision even though the result is a double.
double WeightReader::scalar(const std::string& name, double fallback) const {
  const Variable* v = file_.find(name);
  if (v == nullptr) return fallback;
  if (v->elements() != 1)
    throw ModelError(file_.message(name, "has shape " + v->shape_text() + ", expected a scalar"));
  float f = 0.0f;
  read(source(*v), 0, 1, &f);
  return f;
}

// A missing variable counts as 3, GELU, in every revision. A stored 1 means GELU in revision 2 but
// GELU_TANH in revision 3.
ops::Activation WeightReader::activation(const std::string& name, uint32_t revision) const {
  const int a = static_cast<int>(scalar(name, 3));
  // Revision 3 renumbered the enum: GELU (erf) moved from 1 to 3, GELUTanh took 1.
  if (revision < 3 && a == 1) return ops::Activation::GELU;
  switch (a) {
    case 0: return ops::Activation::RELU;
    case 1: return ops::Activation::GELU_TANH;
    case 3: return ops::Activation::GELU;
    default: throw ModelError(file_.path().string() + ": activation " + std::to_string(a) + " is not supported");
  }
}

WeightReader::Source WeightReader::source(const Variable& v) const {
  // Scales are per output row, the first dimension (a conv weight [out][in][k] counts as
  // [out][in * k]).
  Source src{&v, {}, v.shape.empty() || v.shape[0] == 0 ? 1 : std::max<int64_t>(v.elements() / v.shape[0], 1)};
  // Other types, and integer scalars, leave with no scales, which read() takes as values to be
  // used unscaled.
  if ((v.dtype != DType::INT8 && v.dtype != DType::INT16) || v.shape.empty()) return src;
  const Variable* scale = file_.find(v.name + "_scale");
  if (scale == nullptr) {
    if (v.dtype == DType::INT8) throw ModelError(file_.message(v.name, "is int8 but has no " + v.name + "_scale"));
    src.scales = {1000.0f};  // the converter's fixed int16 scale when none is stored
    return src;
  }
  // Either one scale covers the whole variable or there is exactly one per row; read() tells the
  // two apart by the length of the vector.
  const int64_t rows = v.elements() / src.row;
  if (scale->elements() != 1 && scale->elements() != rows)
    throw ModelError(file_.message(scale->name, "has " + std::to_string(scale->elements()) + " values for " +
                                                    std::to_string(rows) + " rows"));
  src.scales.resize(scale->elements());
  read(source(*scale), 0, scale->elements(), src.scales.data());
  // Written as !(x > 0) so that NaN is caught along with zero and negative values. read() divides
  // by these scales and has no way to report an error.
  for (float x : src.scales)
    if (!(x > 0.0f) || !std::isfinite(x))
      throw ModelError(file_.message(scale->name, "holds a scale that is not a positive number"));
  return src;
}

// Never throws: it runs inside parallel loops.
void WeightReader::read(const Source& src, int64_t first, int64_t count, float* out) noexcept {
  const Variable& v = *src.v;
  assert(first >= 0 && first + count <= v.elements());
  const uint8_t* p = v.data + first * format::dtype_size(v.dtype);
  const auto& k = primitives::kernels();
  switch (v.dtype) {
    case DType::FLOAT32: std::memcpy(out, p, count * sizeof(float)); return;
    case DType::FLOAT16:
    case DType::BFLOAT16: {
      // The file has no alignment: copy the halves out before reading them as uint16_t.
      constexpr int64_t CHUNK = 1024;
      // A fixed stack buffer avoids an allocation that could throw. 2500 elements are converted as
      // 1024, 1024 and 452.
      uint16_t tmp[CHUNK];
      for (int64_t i = 0; i < count; i += CHUNK) {
        const int64_t n = std::min(CHUNK, count - i);
        std::memcpy(tmp, p + i * 2, n * 2);
        if (v.dtype == DType::FLOAT16)
          k.half_to_float(tmp, out + i, n);
        else
          k.bfloat16_to_float(tmp, out + i, n);
      }
      return;
    }
    case DType::INT32:
      for (int64_t i = 0; i < count; ++i) {
        int32_t x;
        std::memcpy(&x, p + i * 4, 4);
        out[i] = static_cast<float>(x);
      }
      return;
    case DType::INT16:
    case DType::INT8:
      for (int64_t i = 0; i < count; ++i) {
        // The index is counted from the start of the variable, not of the requested range, so the
        // right row's scale is found for any first: with rows of 240, element 480 uses scale 2.
        // The stored integer is divided by it, so 500 at scale 1000 reads as 0.5.
        const int64_t e = first + i;
        float x;
        if (v.dtype == DType::INT16) {
          int16_t w;
          std::memcpy(&w, v.data + e * 2, 2);
          x = w;
        } else {
          x = static_cast<int8_t>(v.data[e]);
        }
        const float s = src.scales.empty() ? 1.0f : src.scales.size() == 1 ? src.scales[0] : src.scales[e / src.row];
        out[i] = x / s;
      }
      return;
  }
}

std::vector<float> WeightReader::floats(const std::string& name, const std::vector<int64_t>& shape) const {
  const Variable& v = get(name, shape);
  std::vector<float> out(v.elements());
  read(source(v), 0, v.elements(), out.data());
  // Comes after the last use of v.data, since the values now live in out.
  file_.release(v);
  return out;
}

ops::NormWeights WeightReader::norm(const std::string& scope, int64_t n) const {
  ops::NormWeights w;
  w.gamma = floats(scope + "/gamma", {n});
  // A norm stored without beta gets zeros, so callers can add the offset unconditionally.
  w.beta = has(scope + "/beta") ? floats(scope + "/beta", {n}) : std::vector<float>(n, 0.0f);
  return w;
}

ops::LinearWeights WeightReader::linear(const std::string& scope, int64_t rows, int64_t cols, int64_t typical_m,
                                        int64_t scaled_rows, float row_scale) {
  ops::LinearWeights lw;
  const Variable& v = get(scope + "/weight", {rows, cols});
  const Source src = source(v);
  const auto& k = primitives::kernels();
  if (int8_) {
    // Taken before any threads start, because scratch() may replace the shared buffer.
    int8_t* plain = scratch<int8_t>(rows * cols);
    lw.col_factor.resize(rows);
    // Stored int8 values can be copied only when the full 127 levels are in use. With 63 levels
    // they are turned back into floats and quantised again, as float weights are. The file's scale
    // multiplies and col_factor undoes it, hence the reciprocal: a scale of 200 gives 0.005.
    if (v.dtype == DType::INT8 && weight_levels_ == 127) {
      // Already quantised the same way: keep the values, take the scales.
      std::memcpy(plain, v.data, rows * cols);
      for (int64_t r = 0; r < rows; ++r)
        lw.col_factor[r] = 1.0f / (src.scales.size() == 1 ? src.scales[0] : src.scales[r]);
    } else {
      const int levels = weight_levels_;
      // Each thread quantises its own range of rows with a private row buffer, and writes only
      // those rows and their factors.
      platform::on_team([&](int thread, int threads) {
        std::vector<float> row(cols);
        const auto [begin, end] = platform::share(rows, thread, threads);
        for (int64_t r = begin; r < end; ++r) {
          read(src, r * cols, cols, row.data());
          lw.col_factor[r] = levels == 127 ? k.quantize(row.data(), plain + r * cols, cols)
                                           : quantize_to(row.data(), plain + r * cols, cols, levels);
        }
      });
    }
    // Scaling the factor instead of the integers costs no quantisation precision; the values in
    // plain are untouched.
    for (int64_t r = 0; r < scaled_rows; ++r) lw.col_factor[r] *= row_scale;
    lw.w = primitives::pack_matrix(plain, rows, cols, true, typical_m);
  } else {
    float* plain = scratch<float>(rows * cols);
    platform::parallel_for(rows, [&](int64_t r, int) {
      read(src, r * cols, cols, plain + r * cols);
      // The float matrix has no per-row factor, so here the scale goes into the weights
      // themselves.
      if (r < scaled_rows)
        for (int64_t c = 0; c < cols; ++c) plain[r * cols + c] *= row_scale;
    });
    lw.w = primitives::pack_matrix(plain, rows, cols, false, typical_m);
  }
  file_.release(v);
  if (has(scope + "/bias")) {
    lw.bias = floats(scope + "/bias", {rows});
    // The bias is added to the same output rows, so it needs the same scale; otherwise the result
    // would not be row_scale times the unscaled one.
    for (int64_t r = 0; r < scaled_rows; ++r) lw.bias[r] *= row_scale;
  }
  return lw;
}

std::shared_ptr<const ops::LinearWeights> WeightReader::shared_linear(const std::string& scope, int64_t rows,
                                                                      int64_t cols, int64_t typical_m) {
  // The key is built from resolved names, so aliases meet in one entry. The bias is part of it:
  // the same weight with a different bias, or with none, gets an entry of its own.
  const std::string key =
      file_.resolve(scope + "/weight") + "|" + (has(scope + "/bias") ? file_.resolve(scope + "/bias") : "");
  if (auto it = shared_.find(key); it != shared_.end()) {
    get(scope + "/weight", {rows, cols});  // the alias must still have the expected shape
    // The shared matrix stays packed for the typical_m of whoever asked first; this call's value
    // has no effect.
    return it->second;
  }
  auto lw = std::make_shared<const ops::LinearWeights>(linear(scope, rows, cols, typical_m));
  shared_.emplace(key, lw);
  return lw;
}

// Kernels must be 3 wide. The weights are handed over as floats even when the reader is set to
// int8.
primitives::PackedConv WeightReader::conv(const std::string& scope, int64_t out, int64_t in, int64_t width,
                                          int64_t stride, ops::Activation act) const {
  const std::vector<float> w = floats(scope + "/weight", {out, in, 3});
  const std::vector<float> b = has(scope + "/bias") ? floats(scope + "/bias", {out}) : std::vector<float>(out, 0.0f);
  return primitives::pack_conv(w.data(), b.data(), in, out, width, stride, act);
}

template <typename T>
T* WeightReader::scratch(int64_t n) {
  // The buffer grows but is never shrunk, and nothing is carried over when it grows. A returned
  // pointer is good only until the next call, so packed matrices must not refer to it.
  const size_t bytes = static_cast<size_t>(n) * sizeof(T);
  if (scratch_.size() < bytes) scratch_ = platform::Buffer(bytes);
  return scratch_.as<T>();
}

// The weight quantisation with `levels` steps each side of zero; returns the factor that
// undoes it. Rounds half to even, as the 127-level kernel does.
float WeightReader::quantize_to(const float* x, int8_t* q, int64_t n, int levels) {
  float amax = 0.0f;
  for (int64_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
  // The largest magnitude maps to the last level: with 63 levels and a maximum of 0.5 the scale is
  // 126, 0.1 becomes 12.6 and is stored as 13, and 1/126 is returned. An all-zero row takes scale
  // 1, which avoids dividing by zero.
  const float scale = amax > 0.0f ? static_cast<float>(levels) / amax : 1.0f;
  // The clamp keeps float rounding from pushing a value past the last level. The half-to-even
  // rounding of nearbyint depends on the default floating-point rounding mode.
  for (int64_t i = 0; i < n; ++i)
    q[i] = static_cast<int8_t>(std::clamp(std::nearbyint(x[i] * scale), -float(levels), float(levels)));
  return 1.0f / scale;
}

}  // namespace tarnwick::speech::layers
