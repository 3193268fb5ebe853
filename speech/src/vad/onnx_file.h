// The few parts of an ONNX file (protocol buffers, onnx.proto) the voice-activity network is read
// from: graphs, their nodes' outputs, types and attributes, and tensors. Read straight from the
// wire format, so the engine needs neither protobuf nor onnx on any platform; fields it does
// not name are skipped, as protocol buffers require.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::speech::onnx {

// The file is not the protocol buffer it claims to be (cut short, a bad field, nested too deep).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int32_t FLOAT = 1;  // TensorProto.DataType

struct Tensor {
  std::string name;
  std::vector<int64_t> dims;
  int32_t data_type = 0;
  std::optional<std::string_view> raw_data;  // little-endian values, a view into the file
  std::vector<float> float_data;
};

struct Graph;

struct Attribute {
  std::string name;
  std::optional<Tensor> t;
  std::vector<Graph> graphs;  // g, then graphs
};

struct Node {
  std::string op_type;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Tensor> initializers;
};

// The model's graph (ModelProto.graph; empty when the model has none). `file` must outlive the
// result, whose raw data points into it. Throws FormatError.
Graph read_model_graph(std::string_view file);

}  // namespace tarnwick::speech::onnx
