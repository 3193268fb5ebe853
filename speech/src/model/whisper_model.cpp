// Loading a model directory: the checks of the file, its dimensions and config.json. The
// layers read their own weights (layers/weight_reader.h).
#include <cstdlib>

#include "format/model_directory.h"
#include "format/model_file.h"
#include "layers/weight_reader.h"
#include "model/model_impl.h"
#include "primitives/onednn.h"
#include "primitives/threads.h"

namespace tarnwick::speech {

namespace fs = std::filesystem;
using format::DType;
using format::Variable;

namespace {

// Files of this revision or lower pass check_kind(); a higher number is refused before load()
// looks at any variable.
constexpr uint32_t NEWEST_WHISPER_REVISION = 3;

// Layers are numbered from 0; the first missing self-attention marks the end. A variable of a
// later layer means that layer lost a variable, not that the model is shorter.
int count_layers(const format::ModelFile& file, const std::string& scope) {
  auto marker = [&](int i) { return scope + "/layer_" + std::to_string(i) + "/self_attention/linear_0/weight"; };
  int n = 0;
  while (file.find(marker(n))) ++n;
  const std::string prefix = scope + "/layer_";
  for (const auto& [name, v] : file.variables()) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // atoi stops at the first character that is not a digit, so "encoder/layer_12/ffn" gives 12.
    // With layers 0 to 3 counted (n = 4), a variable of layer 6 raises the error, which names the
    // marker of layer 4, the first one absent.
    const int index = std::atoi(name.c_str() + prefix.size());
    if (index >= n) throw ModelError(file.path().string() + ": missing variable '" + marker(n) + "'");
  }
  return n;
}

// `int8` drives the WeightReader's conversions, while `name` becomes the model's compute_type,
// which the session compares with "int8" to choose half-precision key/value stores.
struct ComputeChoice {
  bool int8;
  std::string name;
  bool bfloat16_attention = false;  // the encoder's attention products in bfloat16
};

ComputeChoice resolve_compute_type(const std::string& requested, const format::ModelFile& file) {
  // int8 already trades exactness for speed; int8_float32 asks for the exact scheme.
  const ComputeChoice int8{true, "int8", primitives::bfloat16_native()};
  // The name stays "int8", so the only difference from plain int8 is that bfloat16 attention is
  // off even where bfloat16_native() is true.
  if (requested == "int8_float32") return {true, "int8", false};
  if (requested == "int8" || requested == "int8_float16" || requested == "int8_bfloat16" ||
      requested == "auto")
    return int8;
  // float16 and bfloat16 are accepted but computed as float32, and compute_type() reports it so;
  // the attention flag keeps its default of false.
  if (requested == "float32" || requested == "float16" || requested == "bfloat16")
    return {false, "float32"};
  if (requested == "default") {
    // "default" follows the file: one INT8 variable whose name ends in "weight" is enough for
    // int8. The length test runs first, so size() - 6 cannot wrap round on a short name.
    for (const auto& [name, v] : file.variables())
      if (v.dtype == DType::INT8 && name.size() > 6 && name.compare(name.size() - 6, 6, "weight") == 0)
        return int8;
    return {false, "float32"};
  }
  throw ModelError("compute type '" + requested +
                   "' is not supported (use int8, float32, int8_float32, int8_float16, "
                   "int8_bfloat16, float16, bfloat16, default or auto)");
}

// The file holds a Whisper model of a revision this engine reads.
void check_kind(const format::ModelFile& file) {
  const std::string where = file.path().string();
  // The spec name is compared only from binary version 2 on; older files go straight to the
  // revision check.
  if (file.binary_version() >= 2 && file.spec_name() != "WhisperSpec")
    throw ModelError(where + ": holds a " + file.spec_name() + " model, not a Whisper model");
  if (file.spec_revision() > NEWEST_WHISPER_REVISION)
    throw ModelError(where + ": Whisper spec revision " + std::to_string(file.spec_revision()) +
                     " is newer than this engine reads (up to " + std::to_string(NEWEST_WHISPER_REVISION) + ")");
}

// The rank-`rank` variable `name`; `expected` spells its shape in the message otherwise.
const Variable& anchor(const format::ModelFile& file, const std::string& name, size_t rank, const char* expected) {
  const Variable& v = file.get(name);
  // Checking the rank here lets callers index the shape without a test of their own. The sizes are
  // not judged, since they are what read_dims() wants to learn.
  if (v.shape.size() != rank)
    throw ModelError(file.message(v.name, "has shape " + v.shape_text() + ", expected " + expected));
  return v;
}

// The dimensions, from the shapes of a few anchor variables.
ModelDims read_dims(const format::ModelFile& file, const layers::WeightReader& r) {
  ModelDims d;
  // Not read through anchor(), because the last dimension must be 3 as well. A shape of [512, 80,
  // 3] gives n_audio_state 512 and n_mels 80.
  const Variable& conv1 = file.get("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3)
    throw ModelError(file.message("encoder/conv1/weight", "has shape " + conv1.shape_text() + ", expected [d_model, n_mels, 3]"));
  d.n_audio_state = static_cast<int>(conv1.shape[0]);
  d.n_mels = static_cast<int>(conv1.shape[1]);
  d.n_audio_ctx = static_cast<int>(
      anchor(file, "encoder/position_encodings/encodings", 2, "[positions, d_model]").shape[0]);
  // The count may be 0 here; check_dims() turns that into an error.
  d.n_audio_layer = count_layers(file, "encoder");
  // A file without a head count gets 8. The value is tested for sign and divisibility only in
  // check_dims(), so nothing may divide by it before then.
  d.n_audio_head = static_cast<int>(r.scalar("encoder/num_heads", 8));
  const Variable& emb = anchor(file, "decoder/embeddings/weight", 2, "[vocabulary, d_model]");
  d.n_vocab = static_cast<int>(emb.shape[0]);
  d.n_text_state = static_cast<int>(emb.shape[1]);
  d.n_text_ctx = static_cast<int>(
      anchor(file, "decoder/position_encodings/encodings", 2, "[positions, d_model]").shape[0]);
  d.n_text_layer = count_layers(file, "decoder");
  d.n_text_head = static_cast<int>(r.scalar("decoder/num_heads", 8));
  return d;
}

// The dimensions fit together and with the vocabulary of `vocab_size` tokens read from
// `vocab_path`, and the decoder sets none of the flags Whisper never sets.
void check_dims(const format::ModelFile& file, const layers::WeightReader& r, const ModelDims& d,
                int vocab_size, const fs::path& vocab_path) {
  const std::string where = file.path().string();
  if (d.n_audio_layer == 0) throw ModelError(where + ": missing variable 'encoder/layer_0/self_attention/linear_0/weight'");
  if (d.n_text_layer == 0) throw ModelError(where + ": missing variable 'decoder/layer_0/self_attention/linear_0/weight'");
  // The sign test comes first because a head count of 0 must not reach the modulo. A d_model of
  // 512 passes with 8 heads (64 each) and fails with 6, which leaves a remainder of 2.
  if (d.n_audio_head <= 0 || d.n_audio_state % d.n_audio_head != 0)
    throw ModelError(file.message("encoder/num_heads", "(" + std::to_string(d.n_audio_head) +
                                                           ") does not divide d_model " + std::to_string(d.n_audio_state)));
  if (d.n_text_head <= 0 || d.n_text_state % d.n_text_head != 0)
    throw ModelError(file.message("decoder/num_heads", "(" + std::to_string(d.n_text_head) +
                                                           ") does not divide d_model " + std::to_string(d.n_text_state)));
  // Token ids select both vocabulary entries and embedding rows, and step() tests ids against
  // n_vocab alone, so the two counts must be equal.
  if (vocab_size != d.n_vocab)
    throw ModelError(vocab_path.string() + " has " + std::to_string(vocab_size) + " tokens but " + where + " has " +
                     std::to_string(d.n_vocab) + " embeddings");
  // The fallback of each flag is the value that passes, so a file that does not store these flags
  // is accepted.
  if (r.scalar("decoder/pre_norm", 1) != 1) throw ModelError(file.message("decoder/pre_norm", "is 0: post-norm decoders are not supported"));
  if (r.scalar("decoder/alibi", 0) != 0) throw ModelError(file.message("decoder/alibi", "is set: ALiBi is not supported"));
  if (r.scalar("decoder/start_from_zero_embedding", 0) != 0)
    throw ModelError(file.message("decoder/start_from_zero_embedding", "is set: not supported"));
}

// config.json's lists, completed where the file leaves them out and checked against the model.
ModelConfig complete_config(const format::ConfigFile& file, const ModelDims& d, const Vocabulary& vocab,
                            const fs::path& config_path) {
  ModelConfig cfg = file.config;
  if (file.has_alignment_heads) {
    // A bad pair stops the load here, with config.json named in the message, rather than a later
    // step() that asks for that head.
    for (const auto& [layer, head] : cfg.alignment_heads)
      if (layer < 0 || layer >= d.n_text_layer || head < 0 || head >= d.n_text_head)
        throw ModelError(config_path.string() + ": alignment head [" + std::to_string(layer) + ", " +
                         std::to_string(head) + "] is outside the decoder's " + std::to_string(d.n_text_layer) +
                         " layers of " + std::to_string(d.n_text_head) + " heads");
  } else {
    // Without a list, every head in the upper half of the decoder is taken: 4 layers of 6 heads
    // give layers 2 and 3, so 12 pairs. The division rounds down, so 5 layers give 2, 3 and 4, and
    // a single layer gives layer 0.
    for (int l = d.n_text_layer / 2; l < d.n_text_layer; ++l)
      for (int h = 0; h < d.n_text_head; ++h) cfg.alignment_heads.emplace_back(l, h);
  }
  if (!file.has_lang_ids)
    for (const auto& [code, id] : vocab.languages()) cfg.lang_ids.push_back(id);
  // Runs after the language ids are filled in, so ids taken from the vocabulary are checked too. A
  // negative id is an error, not a special value.
  for (const auto* list : {&cfg.lang_ids, &cfg.suppress_ids, &cfg.suppress_ids_begin})
    for (int id : *list)
      if (id < 0 || id >= d.n_vocab)
        throw ModelError(config_path.string() + ": token id " + std::to_string(id) + " is outside the vocabulary of " +
                         std::to_string(d.n_vocab));
  return cfg;
}

}  // namespace

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, which unique_ptr needs in order to delete it.
WhisperModel::~WhisperModel() = default;

const ModelDims& WhisperModel::dims() const { return impl_->dims; }
// The optional is dereferenced without a test because load() fills it before it constructs the
// WhisperModel.
const Vocabulary& WhisperModel::vocabulary() const { return *impl_->vocabulary; }
const ModelConfig& WhisperModel::config() const { return impl_->config; }
const std::string& WhisperModel::compute_type() const { return impl_->compute_type; }
int WhisperModel::binary_version() const { return impl_->binary_version; }

// Cheap refusals come first (device, directory, kind, compute type), then the vocabulary and
// config.json are read, then the dimensions, then the weights. Failures throw, and since a
// unique_ptr owns the Impl until the last line, a load that stops midway leaves no half-filled
// model behind.
std::shared_ptr<const WhisperModel> WhisperModel::load(const fs::path& dir, const LoadOptions& options) {
  if (options.device != "cpu")
    throw ModelError("device '" + options.device + "' is not supported: this engine runs on the CPU only");
  if (!fs::is_directory(dir)) throw ModelError("model directory " + dir.string() + " does not exist");
  // Held until load() returns, so it spans the parallel loops of the weight conversions.
  const primitives::ThreadScope threads(primitives::resolve_threads(options.threads));

  // Declared before the reader, which keeps a reference to it, and so destroyed after it.
  const format::ModelFile file(dir / "model.bin");
  check_kind(file);
  const ComputeChoice compute = resolve_compute_type(options.compute_type, file);
  auto impl = std::make_unique<Impl>();
  impl->compute_type = compute.name;
  impl->bfloat16_attention = compute.bfloat16_attention;
  impl->binary_version = static_cast<int>(file.binary_version());

  format::VocabularyFile vocab_file = format::read_vocabulary(dir);
  const format::ConfigFile config_file = format::read_config(dir);
  // Only the tokens are moved out; `path` is a separate member and still serves check_dims()
  // below.
  impl->vocabulary.emplace(std::move(vocab_file.tokens), vocab_file.path.string());

  // Everything is checked before the first conversion, the slow part.
  layers::WeightReader reader(file, compute.int8);
  impl->dims = read_dims(file, reader);
  check_dims(file, reader, impl->dims, impl->vocabulary->size(), vocab_file.path);

  // When config.json gives no epsilon, encoder and decoder both get 1e-5.
  const float eps = config_file.layer_norm_epsilon.value_or(1e-5f);
  impl->encoder = layers::read_encoder(reader, impl->dims, eps);
  impl->decoder = layers::read_decoder(reader, impl->dims, eps);
  reader.release_scratch();

  // Needs the dimensions for its range checks and the vocabulary for its language ids, so both
  // must be in place by now.
  impl->config = complete_config(config_file, impl->dims, *impl->vocabulary, dir / "config.json");
  return std::shared_ptr<const WhisperModel>(new WhisperModel(std::move(impl)));
}

}  // namespace tarnwick::speech
