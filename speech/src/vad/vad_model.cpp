// Reads the network from its ONNX file. The exported graph holds both sample-rate branches
// under one If node, their weights as Constant nodes named after the PyTorch parameters
// ("..._encoder.0.reparam_conv.weight"); the 16 kHz branch is the one whose STFT basis has
// 256-sample filters.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "vad/onnx_file.h"
#include "vad/vad_weights.h"

namespace tarnwick::speech {
namespace {

using TensorMap = std::map<std::string, const onnx::Tensor*>;

std::string _shape_text(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// The weight's PyTorch name: what follows the exporter's scope prefix ("If_0_..._Inline_0__").
std::string _parameter_name(const std::string& onnx_name) {
  // The last "__" is the one that counts, so a prefix with several scopes goes in one cut, while
  // single underscores, as in "decoder.rnn.weight_ih", survive.
  const size_t cut = onnx_name.rfind("__");
  return cut == std::string::npos ? onnx_name : onnx_name.substr(cut + 2);
}

// Constant nodes and initialisers directly in `graph` (not in its nested graphs).
TensorMap _tensors_of(const onnx::Graph& graph) {
  // The map points into `graph`, which must outlive it and stay unmodified. When two tensors
  // shorten to the same name the later one wins, and a Constant replaces an initialiser.
  TensorMap out;
  for (const auto& t : graph.initializers) out[_parameter_name(t.name)] = &t;
  for (const auto& node : graph.nodes) {
    if (node.op_type != "Constant" || node.outputs.size() != 1) continue;
    for (const auto& a : node.attributes)
      if (a.name == "value" && a.t) out[_parameter_name(node.outputs[0])] = &*a.t;
  }
  return out;
}

// Looks weights up by name and copies them out once their type, shape and size have been checked.
// It holds pointers to tensors, so the graph and the file bytes behind it must outlive the reader.
class Reader {
 public:
  Reader(const std::filesystem::path& path, TensorMap tensors)
      : path_(path), tensors_(std::move(tensors)) {}

  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) fail("the weight " + name + " is missing");
    const onnx::Tensor& t = *it->second;
    if (t.data_type != onnx::FLOAT) fail(name + " is not float32");
    // An exact match, made before anything is allocated, so count below follows the caller's shape
    // and not a number from the file: {512, 128} gives 65536 floats, or 262144 raw bytes.
    if (t.dims != shape)
      fail(name + " has shape " + _shape_text(t.dims) + " (expected " + _shape_text(shape) + ")");
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d);
    std::vector<float> v(count);
    if (t.raw_data) {
      if (t.raw_data->size() != count * sizeof(float))
        fail(name + " holds the wrong number of bytes");
      // Copied bytewise because a view into the file need not be aligned for float.
      std::memcpy(v.data(), t.raw_data->data(), count * sizeof(float));  // little-endian hosts
    } else if (t.float_data.size() == count) {
      v = t.float_data;
    } else {
      fail(name + " holds the wrong number of values");
    }
    return v;
  }

  // Never returns, which is why floats() can use the iterator and the tensor straight after its
  // checks.
  [[noreturn]] void fail(const std::string& what) const {
    throw VadError(path_.string() + ": not the Silero VAD v6 network: " + what);
  }

 private:
  std::filesystem::path path_;
  TensorMap tensors_;
};

// The basis shape decides, here [258, 1, 256], since both branches may use the same parameter
// names once their prefixes are cut.
bool _is_16k_branch(const onnx::Graph& g) {
  const TensorMap t = _tensors_of(g);
  const auto it = t.find("stft.forward_basis_buffer");
  return it != t.end() &&
         it->second->dims == std::vector<int64_t>{2 * vad::BINS, 1, vad::FILTER_SAMPLES};
}

// Depth first, a graph before those nested in it, and the first match wins. The result points into
// `graph`; null means that no branch matched.
const onnx::Graph* _find_16k_branch(const onnx::Graph& graph) {
  if (_is_16k_branch(graph)) return &graph;
  for (const auto& node : graph.nodes)
    for (const auto& a : node.attributes)
      for (const auto& g : a.graphs)
        if (const auto* found = _find_16k_branch(g)) return found;
  return nullptr;
}

}  // namespace

VadModel::VadModel(std::unique_ptr<Weights> weights) : weights_(std::move(weights)) {}
VadModel::~VadModel() = default;

std::shared_ptr<const VadModel> VadModel::load(const std::filesystem::path& onnx_file) {
  std::ifstream in(onnx_file, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    throw VadError("cannot open " + onnx_file.string() + ": " + ec.message());
  }
  // Has to live until the last floats() call, because the tensors' raw data are views into it.
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  onnx::Graph graph;
  try {
    graph = onnx::read_model_graph(bytes);
  } catch (const onnx::FormatError&) {
    throw VadError(onnx_file.string() + ": not an ONNX model (cannot parse it)");
  }

  const onnx::Graph* branch = _find_16k_branch(graph);
  // Built even without a branch, with an empty map, so that fail() can word that error like the
  // others.
  const Reader r(onnx_file, branch ? _tensors_of(*branch) : TensorMap{});
  if (branch == nullptr)
    r.fail("no 16 kHz branch (stft.forward_basis_buffer of shape [258, 1, 256])");

  auto w = std::make_unique<Weights>();
  using namespace vad;
  w->stft_basis = r.floats("stft.forward_basis_buffer", {2 * BINS, 1, FILTER_SAMPLES});
  // The last argument is 128 * 4 = 512, the rows run_windows() multiplies for a full batch.
  w->stft_packed = primitives::pack_matrix(w->stft_basis.data(), 2 * BINS, FILTER_SAMPLES, false,
                                           BATCH_WINDOWS * FRAMES);
  int64_t rows = BATCH_WINDOWS * FRAMES;
  for (size_t i = 0; i < w->encoder.size(); ++i) {
    ConvLayer& l = w->encoder[i];
    // The sizes are set first because the expected weight and bias shapes are built from them.
    l.in_channels = ENCODER_SHAPES[i][0];
    l.out_channels = ENCODER_SHAPES[i][1];
    l.stride = ENCODER_SHAPES[i][2];
    const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
    l.weight = r.floats(prefix + "weight", {l.out_channels, l.in_channels, 3});
    l.bias = r.floats(prefix + "bias", {l.out_channels});
    // Output steps per window, rounded up, times the windows: 4 steps become 4, 2, 1, 1 through
    // strides 1, 2, 2, 1, so rows goes 512, 256, 128, 128. It has to agree with out_length in
    // run_windows().
    rows = (rows / BATCH_WINDOWS + l.stride - 1) / l.stride * BATCH_WINDOWS;
    l.packed =
        primitives::pack_matrix(l.weight.data(), l.out_channels, l.in_channels * 3, false, rows);
  }
  w->weight_ih = r.floats("decoder.rnn.weight_ih", {GATES, HIDDEN});
  // Left unpacked: the detector applies it to one hidden state at a time in a plain loop, since
  // each window needs the state of the one before.
  w->weight_hh = r.floats("decoder.rnn.weight_hh", {GATES, HIDDEN});
  w->gate_bias = r.floats("decoder.rnn.bias_ih", {GATES});
  const std::vector<float> bias_hh = r.floats("decoder.rnn.bias_hh", {GATES});
  // The cell only ever uses the sum of its two bias vectors, so they are added once here, and the
  // detector adds a single value per gate.
  for (int i = 0; i < GATES; ++i) w->gate_bias[i] += bias_hh[i];
  // The encoder ends at one time step, so a full batch has one row per window.
  w->ih_packed = primitives::pack_matrix(w->weight_ih.data(), GATES, HIDDEN, false, BATCH_WINDOWS);
  w->head_weight = r.floats("decoder.decoder.2.weight", {1, HIDDEN, 1});
  // Indexing [0] is valid because floats() has already insisted on exactly one value.
  w->head_bias = r.floats("decoder.decoder.2.bias", {1})[0];
  return std::make_shared<const VadModel>(std::move(w));
}

}  // namespace tarnwick::speech
