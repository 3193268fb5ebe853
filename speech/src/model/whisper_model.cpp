// Loading a model directory: checks, dimensions, and conversion of every variable to the
// compute form (packed int8 or float32 matrices, float32 vectors), one variable at a time.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "format/model_directory.h"
#include "format/model_file.h"
#include "model/model_impl.h"
#include "primitives/kernels.h"
#include "primitives/onednn.h"
#include "primitives/threads.h"

namespace tarnwick::speech {

namespace fs = std::filesystem;
using format::DType;
using format::Variable;

namespace {

constexpr uint32_t NEWEST_WHISPER_REVISION = 3;
constexpr int64_t DECODER_TYPICAL_ROWS = 8;  // beams of one step: the shape to pack for

std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// Converts variables of one ModelFile. Every failure names the file and the variable.
class Converter {
 public:
  // Weights are quantised to ±weight_levels: 127, or 63 where the int8 products would saturate.
  Converter(const format::ModelFile& file, bool int8)
      : file_(file), int8_(int8), weight_levels_(int8 && !primitives::int8_full_range_exact() ? 63 : 127) {}

  bool has(const std::string& name) const { return file_.find(name) != nullptr; }

  const Variable& get(const std::string& name, const std::vector<int64_t>& shape) const {
    const Variable& v = file_.get(name);
    if (v.shape != shape)
      throw ModelError(file_.message(name, "has shape " + v.shape_text() + ", expected " + shape_text(shape)));
    return v;
  }

  // The value of a scalar (rank 0, or one element), or `fallback` when absent.
  double scalar(const std::string& name, double fallback) const {
    const Variable* v = file_.find(name);
    if (v == nullptr) return fallback;
    if (v->elements() != 1)
      throw ModelError(file_.message(name, "has shape " + v->shape_text() + ", expected a scalar"));
    float f = 0.0f;
    read(source(*v), 0, 1, &f);
    return f;
  }

  // A variable ready to be read as floats: integer types carry their dequantisation scales.
  struct Source {
    const Variable* v = nullptr;
    std::vector<float> scales;  // one per row, or one for all; empty for float types
    int64_t row = 1;
  };

  // Checks what reading `v` needs (int8 needs its _scale). Throws ModelError.
  Source source(const Variable& v) const {
    // Scales are per output row, the first dimension (a conv weight [out][in][k] counts as
    // [out][in * k]).
    Source src{&v, {}, v.shape.empty() || v.shape[0] == 0 ? 1 : std::max<int64_t>(v.elements() / v.shape[0], 1)};
    if ((v.dtype != DType::INT8 && v.dtype != DType::INT16) || v.shape.empty()) return src;
    const Variable* scale = file_.find(v.name + "_scale");
    if (scale == nullptr) {
      if (v.dtype == DType::INT8)
        throw ModelError(file_.message(v.name, "is int8 but has no " + v.name + "_scale"));
      src.scales = {1000.0f};  // the converter's fixed int16 scale when none is stored
      return src;
    }
    const int64_t rows = v.elements() / src.row;
    if (scale->elements() != 1 && scale->elements() != rows)
      throw ModelError(file_.message(scale->name, "has " + std::to_string(scale->elements()) +
                                                      " values for " + std::to_string(rows) + " rows"));
    src.scales.resize(scale->elements());
    read(source(*scale), 0, scale->elements(), src.scales.data());
    for (float x : src.scales)
      if (!(x > 0.0f) || !std::isfinite(x))
        throw ModelError(file_.message(scale->name, "holds a scale that is not a positive number"));
    return src;
  }

  // Elements [first, first + count) as floats. Never throws (safe inside parallel loops).
  static void read(const Source& src, int64_t first, int64_t count, float* out) noexcept {
    const Variable& v = *src.v;
    const uint8_t* p = v.data + first * format::dtype_size(v.dtype);
    const auto& k = primitives::kernels();
    switch (v.dtype) {
      case DType::FLOAT32: std::memcpy(out, p, count * sizeof(float)); return;
      case DType::FLOAT16:
      case DType::BFLOAT16: {
        // The file has no alignment: copy the halves out before reading them as uint16_t.
        constexpr int64_t CHUNK = 1024;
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

  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const {
    const Variable& v = get(name, shape);
    std::vector<float> out(v.elements());
    read(source(v), 0, v.elements(), out.data());
    file_.release(v);
    return out;
  }

  // A LayerNorm's gamma, and beta (zeros when the file has none).
  void norm(const std::string& scope, int64_t n, std::vector<float>& gamma, std::vector<float>& beta) const {
    gamma = floats(scope + "/gamma", {n});
    beta = has(scope + "/beta") ? floats(scope + "/beta", {n}) : std::vector<float>(n, 0.0f);
  }

  // The dense layer under `scope` (weight [rows][cols], optional bias). The first `scaled_rows`
  // output rows (weight and bias) are multiplied by `row_scale`: attention queries carry their
  // 1/sqrt(dh) this way.
  ops::LinearWeights linear(const std::string& scope, int64_t rows, int64_t cols, int64_t typical_m,
                            int64_t scaled_rows = 0, float row_scale = 1.0f) {
    ops::LinearWeights lw;
    const std::string name = scope + "/weight";
    const Variable& v = get(name, {rows, cols});
    const Source src = source(v);
    const auto& k = primitives::kernels();
    if (int8_) {
      int8_t* plain = scratch<int8_t>(rows * cols);
      lw.col_factor.resize(rows);
      if (v.dtype == DType::INT8 && weight_levels_ == 127) {
        // Already quantised the same way: keep the values, take the scales.
        std::memcpy(plain, v.data, rows * cols);
        for (int64_t r = 0; r < rows; ++r)
          lw.col_factor[r] = 1.0f / (src.scales.size() == 1 ? src.scales[0] : src.scales[r]);
      } else {
        const int levels = weight_levels_;
#pragma omp parallel
        {
          std::vector<float> row(cols);
#pragma omp for schedule(static)
          for (int64_t r = 0; r < rows; ++r) {
            read(src, r * cols, cols, row.data());
            lw.col_factor[r] = levels == 127 ? k.quantize(row.data(), plain + r * cols, cols)
                                             : quantize_to(row.data(), plain + r * cols, cols, levels);
          }
        }
      }
      for (int64_t r = 0; r < scaled_rows; ++r) lw.col_factor[r] *= row_scale;
      lw.w = primitives::pack_matrix(plain, rows, cols, true, typical_m);
    } else {
      float* plain = scratch<float>(rows * cols);
#pragma omp parallel for schedule(static)
      for (int64_t r = 0; r < rows; ++r) {
        read(src, r * cols, cols, plain + r * cols);
        if (r < scaled_rows)
          for (int64_t c = 0; c < cols; ++c) plain[r * cols + c] *= row_scale;
      }
      lw.w = primitives::pack_matrix(plain, rows, cols, false, typical_m);
    }
    file_.release(v);
    if (has(scope + "/bias")) {
      lw.bias = floats(scope + "/bias", {rows});
      for (int64_t r = 0; r < scaled_rows; ++r) lw.bias[r] *= row_scale;
    }
    return lw;
  }

  // As linear(), but one object per resolved variable: aliased weights (the tied projection)
  // share their converted form.
  std::shared_ptr<const ops::LinearWeights> shared_linear(const std::string& scope, int64_t rows,
                                                          int64_t cols, int64_t typical_m) {
    const std::string key = file_.resolve(scope + "/weight") + "|" + (has(scope + "/bias") ? file_.resolve(scope + "/bias") : "");
    if (auto it = shared_.find(key); it != shared_.end()) {
      get(scope + "/weight", {rows, cols});  // the alias must still have the expected shape
      return it->second;
    }
    auto lw = std::make_shared<const ops::LinearWeights>(linear(scope, rows, cols, typical_m));
    shared_.emplace(key, lw);
    return lw;
  }

  primitives::PackedConv conv(const std::string& scope, int64_t out, int64_t in, int64_t width,
                              int64_t stride, ops::Activation act) {
    const std::vector<float> w = floats(scope + "/weight", {out, in, 3});
    const std::vector<float> b = has(scope + "/bias") ? floats(scope + "/bias", {out}) : std::vector<float>(out, 0.0f);
    return primitives::pack_conv(w.data(), b.data(), in, out, width, stride, act);
  }

  void release_scratch() { scratch_ = platform::Buffer(); }

 private:
  template <typename T>
  T* scratch(int64_t n) {
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    if (scratch_.size() < bytes) scratch_ = platform::Buffer(bytes);
    return scratch_.as<T>();
  }

  // The weight quantisation with `levels` steps each side of zero; returns the factor that
  // undoes it. Rounds half to even, as the 127-level kernel does.
  static float quantize_to(const float* x, int8_t* q, int64_t n, int levels) {
    float amax = 0.0f;
    for (int64_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float scale = amax > 0.0f ? static_cast<float>(levels) / amax : 1.0f;
    for (int64_t i = 0; i < n; ++i)
      q[i] = static_cast<int8_t>(std::clamp(std::nearbyint(x[i] * scale), -float(levels), float(levels)));
    return 1.0f / scale;
  }

  const format::ModelFile& file_;
  bool int8_;
  int weight_levels_;
  platform::Buffer scratch_;
  std::map<std::string, std::shared_ptr<const ops::LinearWeights>> shared_;
};

ops::Activation activation_of(double id, uint32_t revision, const std::string& where) {
  const int a = static_cast<int>(id);
  // Revision 3 renumbered the enum: GELU (erf) moved from 1 to 3, GELUTanh took 1.
  if (revision < 3 && a == 1) return ops::Activation::GELU;
  switch (a) {
    case 0: return ops::Activation::RELU;
    case 1: return ops::Activation::GELU_TANH;
    case 3: return ops::Activation::GELU;
    default: throw ModelError(where + ": activation " + std::to_string(a) + " is not supported");
  }
}

// Layers are numbered from 0; the first missing self-attention marks the end. A variable of a
// later layer means that layer lost a variable, not that the model is shorter.
int count_layers(const format::ModelFile& file, const std::string& scope) {
  auto marker = [&](int i) { return scope + "/layer_" + std::to_string(i) + "/self_attention/linear_0/weight"; };
  int n = 0;
  while (file.find(marker(n))) ++n;
  const std::string prefix = scope + "/layer_";
  for (const auto& [name, v] : file.variables()) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const int index = std::atoi(name.c_str() + prefix.size());
    if (index >= n) throw ModelError(file.path().string() + ": missing variable '" + marker(n) + "'");
  }
  return n;
}

struct ComputeChoice {
  bool int8;
  std::string name;
  bool bfloat16_attention = false;  // the encoder's attention products in bfloat16
};

ComputeChoice resolve_compute_type(const std::string& requested, const format::ModelFile& file) {
  // int8 already trades exactness for speed; int8_float32 asks for the exact scheme.
  const ComputeChoice int8{true, "int8", primitives::bfloat16_native()};
  if (requested == "int8_float32") return {true, "int8", false};
  if (requested == "int8" || requested == "int8_float16" || requested == "int8_bfloat16" ||
      requested == "auto")
    return int8;
  if (requested == "float32" || requested == "float16" || requested == "bfloat16")
    return {false, "float32"};
  if (requested == "default") {
    for (const auto& [name, v] : file.variables())
      if (v.dtype == DType::INT8 && name.size() > 6 && name.compare(name.size() - 6, 6, "weight") == 0)
        return int8;
    return {false, "float32"};
  }
  throw ModelError("compute type '" + requested +
                   "' is not supported (use int8, float32, int8_float32, int8_float16, "
                   "int8_bfloat16, float16, bfloat16, default or auto)");
}

}  // namespace

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperModel::~WhisperModel() = default;

const ModelDims& WhisperModel::dims() const { return impl_->dims; }
const Vocabulary& WhisperModel::vocabulary() const { return *impl_->vocabulary; }
const ModelConfig& WhisperModel::config() const { return impl_->config; }
const std::string& WhisperModel::compute_type() const { return impl_->compute_type; }
int WhisperModel::binary_version() const { return impl_->binary_version; }

std::shared_ptr<const WhisperModel> WhisperModel::load(const fs::path& dir, const LoadOptions& options) {
  if (options.device != "cpu")
    throw ModelError("device '" + options.device + "' is not supported: this engine runs on the CPU only");
  if (!fs::is_directory(dir)) throw ModelError("model directory " + dir.string() + " does not exist");
  const primitives::ThreadScope threads(primitives::resolve_threads(options.threads));

  const format::ModelFile file(dir / "model.bin");
  const std::string where = file.path().string();
  if (file.binary_version() >= 2 && file.spec_name() != "WhisperSpec")
    throw ModelError(where + ": holds a " + file.spec_name() + " model, not a Whisper model");
  if (file.spec_revision() > NEWEST_WHISPER_REVISION)
    throw ModelError(where + ": Whisper spec revision " + std::to_string(file.spec_revision()) +
                     " is newer than this engine reads (up to " + std::to_string(NEWEST_WHISPER_REVISION) + ")");
  const ComputeChoice compute = resolve_compute_type(options.compute_type, file);

  auto impl = std::make_unique<Impl>();
  impl->compute_type = compute.name;
  impl->bfloat16_attention = compute.bfloat16_attention;
  impl->binary_version = static_cast<int>(file.binary_version());

  format::VocabularyFile vocab_file = format::read_vocabulary(dir);
  const format::ConfigFile config_file = format::read_config(dir);
  impl->vocabulary.emplace(std::move(vocab_file.tokens), vocab_file.path.string());
  const Vocabulary& vocab = *impl->vocabulary;

  // ---- dimensions, from the shapes of a few anchor variables
  Converter c(file, compute.int8);
  const Variable& conv1 = file.get("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3)
    throw ModelError(file.message("encoder/conv1/weight", "has shape " + conv1.shape_text() + ", expected [d_model, n_mels, 3]"));
  ModelDims& d = impl->dims;
  d.n_audio_state = static_cast<int>(conv1.shape[0]);
  d.n_mels = static_cast<int>(conv1.shape[1]);
  const Variable& apos = file.get("encoder/position_encodings/encodings");
  if (apos.shape.size() != 2)
    throw ModelError(file.message(apos.name, "has shape " + apos.shape_text() + ", expected [positions, d_model]"));
  d.n_audio_ctx = static_cast<int>(apos.shape[0]);
  d.n_audio_layer = count_layers(file, "encoder");
  d.n_audio_head = static_cast<int>(c.scalar("encoder/num_heads", 8));
  const Variable& emb = file.get("decoder/embeddings/weight");
  if (emb.shape.size() != 2)
    throw ModelError(file.message(emb.name, "has shape " + emb.shape_text() + ", expected [vocabulary, d_model]"));
  d.n_vocab = static_cast<int>(emb.shape[0]);
  d.n_text_state = static_cast<int>(emb.shape[1]);
  const Variable& tpos = file.get("decoder/position_encodings/encodings");
  if (tpos.shape.size() != 2)
    throw ModelError(file.message(tpos.name, "has shape " + tpos.shape_text() + ", expected [positions, d_model]"));
  d.n_text_ctx = static_cast<int>(tpos.shape[0]);
  d.n_text_layer = count_layers(file, "decoder");
  d.n_text_head = static_cast<int>(c.scalar("decoder/num_heads", 8));
  if (d.n_audio_layer == 0) throw ModelError(where + ": missing variable 'encoder/layer_0/self_attention/linear_0/weight'");
  if (d.n_text_layer == 0) throw ModelError(where + ": missing variable 'decoder/layer_0/self_attention/linear_0/weight'");
  if (d.n_audio_head <= 0 || d.n_audio_state % d.n_audio_head != 0)
    throw ModelError(file.message("encoder/num_heads", "(" + std::to_string(d.n_audio_head) +
                                                           ") does not divide d_model " + std::to_string(d.n_audio_state)));
  if (d.n_text_head <= 0 || d.n_text_state % d.n_text_head != 0)
    throw ModelError(file.message("decoder/num_heads", "(" + std::to_string(d.n_text_head) +
                                                           ") does not divide d_model " + std::to_string(d.n_text_state)));
  if (vocab.size() != d.n_vocab)
    throw ModelError(vocab_file.path.string() + " has " + std::to_string(vocab.size()) +
                     " tokens but " + where + " has " + std::to_string(d.n_vocab) + " embeddings");

  // ---- flags of the decoder that Whisper never sets
  if (c.scalar("decoder/pre_norm", 1) != 1) throw ModelError(file.message("decoder/pre_norm", "is 0: post-norm decoders are not supported"));
  if (c.scalar("decoder/alibi", 0) != 0) throw ModelError(file.message("decoder/alibi", "is set: ALiBi is not supported"));
  if (c.scalar("decoder/start_from_zero_embedding", 0) != 0)
    throw ModelError(file.message("decoder/start_from_zero_embedding", "is set: not supported"));

  const float eps = config_file.layer_norm_epsilon.value_or(1e-5f);
  const auto queries_scale = [&](const std::string& scope, int dh) {
    return static_cast<float>(c.scalar(scope + "/queries_scale", 1.0 / std::sqrt(static_cast<double>(dh))));
  };

  // ---- encoder
  layers::EncoderWeights& e = impl->encoder;
  e.n_mels = d.n_mels;
  e.positions = d.n_audio_ctx;
  e.d_model = d.n_audio_state;
  e.heads = d.n_audio_head;
  e.eps = eps;
  e.act = activation_of(c.scalar("encoder/activation", 3), 3, where);
  const int64_t D = e.d_model;
  const int64_t T = e.positions;
  e.ffn = static_cast<int>(file.get("encoder/layer_0/ffn/linear_0/weight").shape.at(0));
  e.conv1 = c.conv("encoder/conv1", D, d.n_mels, 2 * T, 1, e.act);
  e.conv2 = c.conv("encoder/conv2", D, D, 2 * T, 2, e.act);
  e.position_embedding = c.floats("encoder/position_encodings/encodings", {T, D});
  const float audio_qs = queries_scale("encoder", e.dh());
  for (int l = 0; l < d.n_audio_layer; ++l) {
    const std::string s = "encoder/layer_" + std::to_string(l);
    layers::EncoderLayerWeights lw;
    c.norm(s + "/self_attention/layer_norm", D, lw.attention_gamma, lw.attention_beta);
    lw.qkv = c.linear(s + "/self_attention/linear_0", 3 * D, D, T, D,
                      static_cast<float>(c.scalar(s + "/self_attention/queries_scale", audio_qs)));
    lw.out = c.linear(s + "/self_attention/linear_1", D, D, T);
    c.norm(s + "/ffn/layer_norm", D, lw.ffn_gamma, lw.ffn_beta);
    lw.fc1 = c.linear(s + "/ffn/linear_0", e.ffn, D, T);
    lw.fc2 = c.linear(s + "/ffn/linear_1", D, e.ffn, T);
    e.layers.push_back(std::move(lw));
  }
  c.norm("encoder/layer_norm", D, e.gamma, e.beta);

  // ---- decoder
  layers::DecoderWeights& dw = impl->decoder;
  dw.vocab = d.n_vocab;
  dw.positions = d.n_text_ctx;
  dw.d_model = d.n_text_state;
  dw.heads = d.n_text_head;
  dw.eps = eps;
  dw.act = activation_of(c.scalar("decoder/activation", 3), file.spec_revision(), where);
  const int64_t Dt = dw.d_model;
  dw.ffn = static_cast<int>(file.get("decoder/layer_0/ffn/linear_0/weight").shape.at(0));
  if (c.scalar("decoder/scale_embeddings", 0) != 0) dw.embedding_scale = std::sqrt(static_cast<float>(Dt));
  dw.embeddings = c.shared_linear("decoder/embeddings", d.n_vocab, Dt, DECODER_TYPICAL_ROWS);
  dw.projection = c.shared_linear("decoder/projection", d.n_vocab, Dt, DECODER_TYPICAL_ROWS);
  dw.position_embedding = c.floats("decoder/position_encodings/encodings", {d.n_text_ctx, Dt});
  const float text_qs = queries_scale("decoder", dw.dh());
  for (int l = 0; l < d.n_text_layer; ++l) {
    const std::string s = "decoder/layer_" + std::to_string(l);
    layers::DecoderLayerWeights lw;
    c.norm(s + "/self_attention/layer_norm", Dt, lw.self_gamma, lw.self_beta);
    lw.self_qkv = c.linear(s + "/self_attention/linear_0", 3 * Dt, Dt, DECODER_TYPICAL_ROWS, Dt,
                           static_cast<float>(c.scalar(s + "/self_attention/queries_scale", text_qs)));
    lw.self_out = c.linear(s + "/self_attention/linear_1", Dt, Dt, DECODER_TYPICAL_ROWS);
    c.norm(s + "/attention/layer_norm", Dt, lw.cross_gamma, lw.cross_beta);
    lw.cross_q = c.linear(s + "/attention/linear_0", Dt, Dt, DECODER_TYPICAL_ROWS, Dt,
                          static_cast<float>(c.scalar(s + "/attention/queries_scale", text_qs)));
    lw.cross_kv = c.linear(s + "/attention/linear_1", 2 * Dt, D, T);
    lw.cross_out = c.linear(s + "/attention/linear_2", Dt, Dt, DECODER_TYPICAL_ROWS);
    c.norm(s + "/ffn/layer_norm", Dt, lw.ffn_gamma, lw.ffn_beta);
    lw.fc1 = c.linear(s + "/ffn/linear_0", dw.ffn, Dt, DECODER_TYPICAL_ROWS);
    lw.fc2 = c.linear(s + "/ffn/linear_1", Dt, dw.ffn, DECODER_TYPICAL_ROWS);
    dw.layers.push_back(std::move(lw));
  }
  c.norm("decoder/layer_norm", Dt, dw.gamma, dw.beta);
  c.release_scratch();

  // ---- configuration
  ModelConfig& cfg = impl->config;
  cfg = config_file.config;
  const std::string config_path = (dir / "config.json").string();
  if (config_file.has_alignment_heads) {
    for (const auto& [layer, head] : cfg.alignment_heads)
      if (layer < 0 || layer >= d.n_text_layer || head < 0 || head >= d.n_text_head)
        throw ModelError(config_path + ": alignment head [" + std::to_string(layer) + ", " +
                         std::to_string(head) + "] is outside the decoder's " +
                         std::to_string(d.n_text_layer) + " layers of " + std::to_string(d.n_text_head) + " heads");
  } else {
    for (int l = d.n_text_layer / 2; l < d.n_text_layer; ++l)
      for (int h = 0; h < d.n_text_head; ++h) cfg.alignment_heads.emplace_back(l, h);
  }
  if (!config_file.has_lang_ids)
    for (const auto& [code, id] : vocab.languages()) cfg.lang_ids.push_back(id);
  for (const auto* list : {&cfg.lang_ids, &cfg.suppress_ids, &cfg.suppress_ids_begin})
    for (int id : *list)
      if (id < 0 || id >= d.n_vocab)
        throw ModelError(config_path + ": token id " + std::to_string(id) + " is outside the vocabulary of " +
                         std::to_string(d.n_vocab));

  return std::shared_ptr<const WhisperModel>(new WhisperModel(std::move(impl)));
}

}  // namespace tarnwick::speech
