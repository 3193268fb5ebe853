// The ONNX reader on hand-made protocol-buffer bytes: what the network file uses, in each of
// the encodings a writer may choose, and files that are broken in each way the format allows.
// The real network file is read through it by vad_network_test.
#include "vad/onnx_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarnwick::speech::onnx {
namespace {

std::string varint(uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
std::string key(uint32_t field, uint32_t type) { return varint(uint64_t(field) << 3 | type); }
std::string bytes_field(uint32_t field, const std::string& body) {
  return key(field, 2) + varint(body.size()) + body;
}
std::string number_field(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }
std::string float_bytes(float f) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &f, 4);
  return s;
}
// Fields of every wire type that the reader does not know, to be skipped wherever they occur.
std::string unknown_fields() {
  return number_field(99, 300) + key(98, 1) + std::string(8, '\x7f') + bytes_field(97, "zz") +
         key(96, 5) + std::string(4, '\x01');
}

TEST(OnnxFile, ReadsGraphsNodesAndTensorsInEveryEncoding) {
  // An initialiser with packed dims and raw data.
  const std::string raw = float_bytes(1.5f) + float_bytes(-2.0f);
  const std::string packed_dims = varint(1) + varint(2);
  const std::string initializer = unknown_fields() + bytes_field(1, packed_dims) +
                                  number_field(2, FLOAT) + bytes_field(8, "If_0__w") +
                                  bytes_field(9, raw);
  // A Constant node whose tensor has one field per dim and per float.
  const std::string constant_tensor = number_field(1, 3) + number_field(1, 1) +
                                      number_field(2, FLOAT) + key(4, 5) + float_bytes(0.25f) +
                                      key(4, 5) + float_bytes(4.0f) + key(4, 5) +
                                      float_bytes(-8.0f);
  const std::string constant = bytes_field(4, "Constant") + bytes_field(2, "c_out") +
                               bytes_field(5, bytes_field(1, "value") + bytes_field(5, constant_tensor)) +
                               unknown_fields();
  // An If node holding a branch with a packed float tensor, through `g` and `graphs`.
  const std::string branch_tensor =
      bytes_field(1, varint(2)) + number_field(2, FLOAT) + bytes_field(8, "b") +
      bytes_field(4, float_bytes(7.0f) + float_bytes(9.0f));
  const std::string branch = bytes_field(5, branch_tensor);
  const std::string if_node =
      bytes_field(4, "If") + bytes_field(2, "o1") + bytes_field(2, "o2") +
      bytes_field(5, bytes_field(1, "then_branch") + bytes_field(6, branch)) +
      bytes_field(5, bytes_field(1, "list") + bytes_field(11, branch) + bytes_field(11, ""));
  const std::string graph =
      bytes_field(5, initializer) + unknown_fields() + bytes_field(1, constant) + bytes_field(1, if_node);
  const std::string model = number_field(1, 8) + bytes_field(2, "exporter") + bytes_field(7, graph);

  const Graph g = read_model_graph(model);
  ASSERT_EQ(g.initializers.size(), 1u);
  const Tensor& init = g.initializers[0];
  EXPECT_EQ(init.name, "If_0__w");
  EXPECT_EQ(init.dims, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(init.data_type, FLOAT);
  ASSERT_TRUE(init.raw_data.has_value());
  EXPECT_EQ(*init.raw_data, raw);
  EXPECT_TRUE(init.float_data.empty());

  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].op_type, "Constant");
  EXPECT_EQ(g.nodes[0].outputs, std::vector<std::string>{"c_out"});
  ASSERT_EQ(g.nodes[0].attributes.size(), 1u);
  const Attribute& value = g.nodes[0].attributes[0];
  EXPECT_EQ(value.name, "value");
  ASSERT_TRUE(value.t.has_value());
  EXPECT_EQ(value.t->dims, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(value.t->float_data, (std::vector<float>{0.25f, 4.0f, -8.0f}));
  EXPECT_FALSE(value.t->raw_data.has_value());

  const Node& if_read = g.nodes[1];
  EXPECT_EQ(if_read.outputs, (std::vector<std::string>{"o1", "o2"}));
  ASSERT_EQ(if_read.attributes.size(), 2u);
  ASSERT_EQ(if_read.attributes[0].graphs.size(), 1u);
  ASSERT_EQ(if_read.attributes[1].graphs.size(), 2u);
  EXPECT_TRUE(if_read.attributes[1].graphs[1].initializers.empty());
  for (const Graph* b : {&if_read.attributes[0].graphs[0], &if_read.attributes[1].graphs[0]}) {
    ASSERT_EQ(b->initializers.size(), 1u);
    EXPECT_EQ(b->initializers[0].name, "b");
    EXPECT_EQ(b->initializers[0].float_data, (std::vector<float>{7.0f, 9.0f}));
  }
  // A model without a graph has an empty one; so has an empty file.
  EXPECT_TRUE(read_model_graph(number_field(1, 8)).nodes.empty());
  EXPECT_TRUE(read_model_graph("").initializers.empty());
}

TEST(OnnxFile, BrokenBytesAreAFormatErrorNeverARead) {
  std::string nested;  // graphs within graphs, through If attributes
  for (int i = 0; i < 40; ++i) nested = bytes_field(1, bytes_field(5, bytes_field(6, nested)));
  const std::string graph = bytes_field(5, bytes_field(1, varint(4)) + bytes_field(9, "abcd"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"text", "not a network at all\n"},
      {"cut short in a key", "\x80"},
      {"cut short in a length", key(7, 2)},
      {"a length past the end", key(7, 2) + varint(100) + "abc"},
      {"cut inside the graph", bytes_field(7, graph).substr(0, 12)},
      {"cut short in a fixed64", key(3, 1) + "1234567"},
      {"cut short in a fixed32", key(3, 5) + "123"},
      {"a group", key(3, 3)},
      {"wire type 7", key(3, 7)},
      {"field number 0", std::string(1, '\x02') + varint(0)},
      {"a number of eleven bytes", key(3, 0) + std::string(10, '\xff') + "\x01"},
      {"a graph as a number", number_field(7, 5)},
      {"dims as a fixed32", bytes_field(7, bytes_field(5, key(1, 5) + "abcd"))},
      {"nested too deep", bytes_field(7, nested)},
  };
  for (const Case& c : cases)
    EXPECT_THROW(read_model_graph(c.bytes), FormatError) << c.name;
}

}  // namespace
}  // namespace tarnwick::speech::onnx
