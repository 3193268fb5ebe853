/*
 * Turns the bytes of a serialized model into nested Graph, Node, Attribute and Tensor values by
 * recursive descent. Each message parser wraps its slice in a Fields cursor, loops on next() for a
 * field number and wire type, and must then consume that payload by a read or a skip, because the
 * following key starts right after it. Nested messages come back from bytes() as views and go to
 * the parser for their type. Names and numbers are copied out, while raw tensor data stays a view
 * into the caller's buffer. Malformed input surfaces as FormatError from whichever level meets it.
 */
#include "vad/onnx_file.h"

#include <cstring>

namespace tarnwick::speech::onnx {
namespace {

// Graphs hold graphs through If and Loop nodes; real networks nest a few levels, a hostile
// file could nest until the stack ends.
constexpr int MAX_DEPTH = 32;

enum WireType : uint32_t { VARINT = 0, FIXED64 = 1, BYTES = 2, FIXED32 = 5 };

// One message's bytes, read field by field.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The next field's number and wire type; false at the end of the message.
  bool next(uint32_t& field, uint32_t& type) {
    // Running out of bytes is legal only here, between fields; inside a field the readers throw
    // instead.
    if (p_ == end_) return false;
    // A key packs the field number above three bits of wire type: 0x3A is 58, so field 58 >> 3 = 7
    // with type 58 & 7 = 2, a BYTES field.
    const uint64_t key = varint();
    field = static_cast<uint32_t>(key >> 3);
    type = static_cast<uint32_t>(key & 7);
    if (field == 0) throw FormatError("field number 0");
    return true;
  }

  // Seven bits per byte, lowest group first, the high bit meaning that more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. The tenth byte lands at shift 63, where only its lowest bit still
  // fits.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) throw FormatError("cut short in a number");
      const auto b = static_cast<uint8_t>(*p_++);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw FormatError("a number longer than ten bytes");
  }

  std::string_view bytes() {
    const uint64_t n = varint();
    // Checked against what is left before the pointer moves, so a huge length can neither overflow
    // p_ nor take it past end_.
    if (n > static_cast<uint64_t>(end_ - p_)) throw FormatError("cut short in a field");
    const std::string_view out(p_, static_cast<size_t>(n));
    p_ += n;
    return out;
  }

  uint32_t fixed32() {
    if (end_ - p_ < 4) throw FormatError("cut short in a field");
    uint32_t v;
    std::memcpy(&v, p_, 4);  // little-endian hosts, as the raw tensor data
    p_ += 4;
    return v;
  }

  // The readers are called only to move the cursor, with their bounds checks; the values are
  // dropped.
  void skip(uint32_t type) {
    switch (type) {
      case VARINT: varint(); return;
      case BYTES: bytes(); return;
      case FIXED32: fixed32(); return;
      case FIXED64:
        if (end_ - p_ < 8) throw FormatError("cut short in a field");
        p_ += 8;
        return;
      default:  // groups (3, 4) are not in onnx.proto; 6 and 7 do not exist
        throw FormatError("wire type " + std::to_string(type));
    }
  }

  // A repeated scalar, packed (one BYTES field) or not (one field per value).
  template <typename T, typename ReadOne>
  void repeated(uint32_t type, uint32_t element_type, std::vector<T>& out, ReadOne read_one) {
    // A packed run gets a cursor of its own, so a value cut off at the run's end throws instead of
    // reading into the next field. Repeated occurrences append to out in file order, and an empty
    // run adds nothing.
    if (type == BYTES) {
      Fields packed(bytes());
      while (!packed.at_end()) out.push_back(read_one(packed));
    } else if (type == element_type) {
      out.push_back(read_one(*this));
    } else {
      throw FormatError("a repeated number of wire type " + std::to_string(type));
    }
  }

  bool at_end() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// Must come before the read: a payload read as the wrong type would leave the cursor at a false
// key.
void _expect(uint32_t type, uint32_t wanted) {
  if (type != wanted) throw FormatError("a field of wire type " + std::to_string(type));
}

Tensor _tensor(std::string_view bytes) {
  Tensor t;
  Fields f(bytes);
  uint32_t field, type;
  while (f.next(field, type)) {
    switch (field) {
      case 1:
        // Negative values arrive as ten-byte varints, and the cast restores their sign.
        f.repeated(type, VARINT, t.dims, [](Fields& x) { return static_cast<int64_t>(x.varint()); });
        break;
      case 2: _expect(type, VARINT); t.data_type = static_cast<int32_t>(f.varint()); break;
      case 4:
        f.repeated(type, FIXED32, t.float_data, [](Fields& x) {
          const uint32_t bits = x.fixed32();
          float v;
          std::memcpy(&v, &bits, 4);
          return v;
        });
        break;
      case 8: _expect(type, BYTES); t.name = f.bytes(); break;
      case 9: _expect(type, BYTES); t.raw_data = f.bytes(); break;
      default: f.skip(type);
    }
  }
  return t;
}

// Declared ahead because graphs reach attributes through their nodes, and attributes reach graphs
// again.
Graph _graph(std::string_view bytes, int depth);

Attribute _attribute(std::string_view bytes, int depth) {
  Attribute a;
  Fields f(bytes);
  uint32_t field, type;
  while (f.next(field, type)) {
    switch (field) {
      case 1: _expect(type, BYTES); a.name = f.bytes(); break;
      case 5: _expect(type, BYTES); a.t = _tensor(f.bytes()); break;
      case 6:
      // The only place where depth grows, so the limit counts graphs within graphs, not messages.
      case 11: _expect(type, BYTES); a.graphs.push_back(_graph(f.bytes(), depth + 1)); break;
      default: f.skip(type);
    }
  }
  return a;
}

Node _node(std::string_view bytes, int depth) {
  Node n;
  Fields f(bytes);
  uint32_t field, type;
  while (f.next(field, type)) {
    switch (field) {
      case 2: _expect(type, BYTES); n.outputs.emplace_back(f.bytes()); break;
      case 4: _expect(type, BYTES); n.op_type = f.bytes(); break;
      case 5: _expect(type, BYTES); n.attributes.push_back(_attribute(f.bytes(), depth)); break;
      default: f.skip(type);
    }
  }
  return n;
}

Graph _graph(std::string_view bytes, int depth) {
  // The outermost graph has depth 0, so depth 32 still passes and 33 throws, before any of its
  // bytes are read.
  if (depth > MAX_DEPTH) throw FormatError("graphs nested deeper than " + std::to_string(MAX_DEPTH));
  Graph g;
  Fields f(bytes);
  uint32_t field, type;
  while (f.next(field, type)) {
    switch (field) {
      case 1: _expect(type, BYTES); g.nodes.push_back(_node(f.bytes(), depth)); break;
      case 5: _expect(type, BYTES); g.initializers.push_back(_tensor(f.bytes())); break;
      default: f.skip(type);
    }
  }
  return g;
}

}  // namespace

Graph read_model_graph(std::string_view file) {
  Graph graph;
  Fields f(file);
  uint32_t field, type;
  while (f.next(field, type)) {
    if (field == 7) {
      _expect(type, BYTES);
      graph = _graph(f.bytes(), 0);  // exporters write one graph
    } else {
      f.skip(type);
    }
  }
  return graph;
}

}  // namespace tarnwick::speech::onnx
