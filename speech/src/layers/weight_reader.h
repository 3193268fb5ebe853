// How a layer finds its weights: by name under its scope in model.bin ("encoder/layer_3/ffn"),
// converted to the compute form (packed int8 or float32 matrices, float32 vectors) one
// variable at a time, so that loading never holds two full copies of the weights.
// One reader serves one load, on one thread (its conversions run their own parallel loops).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "format/model_file.h"
#include "ops/linear.h"
#include "platform/memory.h"
#include "primitives/onednn.h"

namespace tarnwick::speech::layers {

class WeightReader {
 public:
  // int8: matrices are quantised to int8 with one scale per output row; else float32. The
  // file must outlive the reader.
  WeightReader(const format::ModelFile& file, bool int8);

  const format::ModelFile& file() const { return file_; }
  bool has(const std::string& name) const { return file_.find(name) != nullptr; }

  // Every failure below is a ModelError naming the file and the variable.

  // The variable, which must have exactly `shape`.
  const format::Variable& get(const std::string& name, const std::vector<int64_t>& shape) const;
  // The value of a scalar (rank 0, or one element), or `fallback` when absent.
  double scalar(const std::string& name, double fallback) const;
  // The activation whose id is stored under `name` (GELU when absent), numbered as files of
  // `revision` number them.
  ops::Activation activation(const std::string& name, uint32_t revision) const;

  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const;
  // The LayerNorm under `scope`: gamma, and beta (zeros when the file has none).
  ops::NormWeights norm(const std::string& scope, int64_t n) const;
  // The dense layer under `scope` (weight [rows][cols], optional bias), packed for products of
  // `typical_m` rows. The first `scaled_rows` output rows (weight and bias) are multiplied by
  // `row_scale`: attention queries carry their 1/sqrt(dh) this way.
  ops::LinearWeights linear(const std::string& scope, int64_t rows, int64_t cols, int64_t typical_m,
                            int64_t scaled_rows = 0, float row_scale = 1.0f);
  // As linear(), but one object per resolved variable: aliased weights (the tied projection)
  // share their converted form.
  std::shared_ptr<const ops::LinearWeights> shared_linear(const std::string& scope, int64_t rows, int64_t cols,
                                                          int64_t typical_m);
  // The convolution under `scope` (weight [out][in][3], optional bias) with its activation.
  primitives::PackedConv conv(const std::string& scope, int64_t out, int64_t in, int64_t width, int64_t stride,
                              ops::Activation act) const;

  // Gives back the conversion buffer once every variable is read.
  void release_scratch() { scratch_ = platform::Buffer(); }

 private:
  // A variable ready to be read as floats: integer types carry their dequantisation scales.
  struct Source {
    const format::Variable* v = nullptr;
    std::vector<float> scales;  // one per row, or one for all; empty for float types
    int64_t row = 1;
  };

  Source source(const format::Variable& v) const;
  static void read(const Source& src, int64_t first, int64_t count, float* out) noexcept;
  static float quantize_to(const float* x, int8_t* q, int64_t n, int levels);
  template <typename T>
  T* scratch(int64_t n);

  const format::ModelFile& file_;
  bool int8_;
  int weight_levels_;  // ±127, or ±63 where the int8 products would saturate
  platform::Buffer scratch_;
  std::map<std::string, std::shared_ptr<const ops::LinearWeights>> shared_;
};

}  // namespace tarnwick::speech::layers
