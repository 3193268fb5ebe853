/*
 * Parses a mapped model file front to back in one pass, then answers lookups by name. The
 * constructor drives a Reader whose every read is bounds-checked and whose context decides whether
 * a fault is blamed on the header or on a variable. Tensor bytes are not copied: each Variable
 * points into the map held by the ModelFile, so it must not be used after that object is gone.
 * Aliases are flattened while loading, which lets later lookups finish in a single step.
 */
#include "format/model_file.h"

#include <cstring>

#include "speech/whisper.h"

namespace tarnwick::speech::format {

namespace {

constexpr uint32_t NEWEST_VERSION = 6;
constexpr int MAX_RANK = 16;

// Bounds-checked little-endian reads over the mapped file. `context` names what is being
// read so a truncated file says where it ends.
class Reader {
 public:
  // The file reference serves only to word errors.
  Reader(const ModelFile& file, const uint8_t* data, size_t size)
      : file_(file), data_(data), size_(size) {}

  size_t position() const { return pos_; }
  const uint8_t* here() const { return data_ + pos_; }

  template <typename T>
  T scalar() {
    need(sizeof(T));
    T v;
    // A value can start at any offset, so it is copied out rather than read through a cast
    // pointer.
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::string string() {
    const uint16_t n = scalar<uint16_t>();
    // Without this test n - 1 below would go negative. An empty string is stored with length 1,
    // its NUL alone.
    if (n == 0) fail("has a string of length 0");
    need(n);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n - 1);
    pos_ += n;
    return s;
  }

  void skip(size_t n) {
    need(n);
    pos_ += n;
  }

  void set_context(std::string variable) { variable_ = std::move(variable); }

  [[noreturn]] void fail(const std::string& what) const {
    if (variable_.empty()) throw ModelError(file_.path().string() + ": header " + what);
    throw ModelError(file_.message(variable_, what));
  }

 private:
  void need(size_t n) const {
    // Subtracting avoids the overflow that pos_ + n could hit, and cannot wrap because pos_ never
    // passes size_. With size 100 and position 90, n = 10 passes and 11 throws.
    if (n > size_ - pos_) {
      if (variable_.empty())
        throw ModelError(file_.path().string() + ": file is truncated (it ends inside the header)");
      throw ModelError(file_.path().string() + ": file is truncated (it ends inside variable '" +
                       variable_ + "')");
    }
  }

  const ModelFile& file_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string variable_;
};

// Old records give only a width, so INT32, FLOAT16 and BFLOAT16 cannot come from here.
DType dtype_from_item_size(uint8_t size, Reader& in) {
  switch (size) {
    case 4: return DType::FLOAT32;
    case 2: return DType::INT16;
    case 1: return DType::INT8;
    default: in.fail("has item size " + std::to_string(size) + " (expected 1, 2 or 4)");
  }
}

}  // namespace

size_t dtype_size(DType t) {
  switch (t) {
    case DType::FLOAT32:
    case DType::INT32: return 4;
    case DType::INT16:
    case DType::FLOAT16:
    case DType::BFLOAT16: return 2;
    case DType::INT8: return 1;
  }
  return 0;
}

const char* dtype_name(DType t) {
  switch (t) {
    case DType::FLOAT32: return "float32";
    case DType::INT8: return "int8";
    case DType::INT16: return "int16";
    case DType::INT32: return "int32";
    case DType::FLOAT16: return "float16";
    case DType::BFLOAT16: return "bfloat16";
  }
  return "unknown";
}

int64_t Variable::elements() const {
  // The product starts at 1 so that an empty shape counts as one element.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string Variable::shape_text() const {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string ModelFile::message(const std::string& variable, const std::string& what) const {
  return path().string() + ": variable '" + variable + "' " + what;
}

ModelFile::ModelFile(const std::filesystem::path& path) : file_(path) {
  // Reader may use this half-built object because its error paths need only file_, which is
  // already initialised.
  Reader in(*this, file_.data(), file_.size());
  version_ = in.scalar<uint32_t>();
  if (version_ == 0 || version_ > NEWEST_VERSION)
    throw ModelError(path.string() + ": unsupported binary version " + std::to_string(version_) +
                     " (this engine reads versions 1 to " + std::to_string(NEWEST_VERSION) + ")");
  if (version_ >= 2) {
    spec_name_ = in.string();
    revision_ = in.scalar<uint32_t>();
  }

  const uint32_t count = in.scalar<uint32_t>();
  for (uint32_t i = 0; i < count; ++i) {
    // Clears the previous variable's name, so a fault while reading the next name is not blamed on
    // it.
    in.set_context("");
    Variable v;
    v.name = in.string();
    in.set_context(v.name);
    const uint8_t rank = in.scalar<uint8_t>();
    if (rank > MAX_RANK) in.fail("has rank " + std::to_string(rank));
    int64_t elements = 1;
    for (uint8_t r = 0; r < rank; ++r) {
      const int64_t d = in.scalar<uint32_t>();
      v.shape.push_back(d);
      // Dimensions come from the file: keep the product from overflowing before it is checked
      // against the file size below.
      if (__builtin_mul_overflow(elements, d, &elements) || elements > (int64_t{1} << 40))
        in.fail("has shape " + v.shape_text() + ", too large");
    }
    if (version_ >= 4) {
      const uint8_t id = in.scalar<uint8_t>();
      // Must precede the cast: dtype_size and dtype_name know only the listed ids.
      if (id > static_cast<uint8_t>(DType::BFLOAT16)) in.fail("has unknown dtype id " + std::to_string(id));
      v.dtype = static_cast<DType>(id);
      v.num_bytes = in.scalar<uint32_t>();
      // The cap of 2^40 elements keeps this product within 64 bits. Shape [768, 80, 3] has 184320
      // elements, so INT8 needs 184320 bytes and FLOAT16 368640.
      if (v.num_bytes != static_cast<size_t>(elements) * dtype_size(v.dtype))
        in.fail("has an invalid payload size: " + std::to_string(v.num_bytes) + " bytes for shape " +
                v.shape_text() + " of " + dtype_name(v.dtype) + " (expected " +
                std::to_string(static_cast<size_t>(elements) * dtype_size(v.dtype)) + ")");
    } else {
      v.dtype = dtype_from_item_size(in.scalar<uint8_t>(), in);
      const uint32_t n = in.scalar<uint32_t>();
      if (static_cast<int64_t>(n) != elements)
        in.fail("has " + std::to_string(n) + " elements for shape " + v.shape_text());
      v.num_bytes = static_cast<size_t>(n) * dtype_size(v.dtype);
    }
    // Offset and pointer are taken before skip moves the position; skip then proves the payload
    // lies inside the file before the variable is stored.
    v.offset = in.position();
    v.data = in.here();
    in.skip(v.num_bytes);
    // The key is a separate copy because v.name moves away with v. If a name occurs twice, the
    // later record replaces the earlier.
    std::string name = v.name;
    variables_.insert_or_assign(std::move(name), std::move(v));
  }

  in.set_context("");
  if (version_ >= 3) {
    const uint32_t n_aliases = in.scalar<uint32_t>();
    for (uint32_t i = 0; i < n_aliases; ++i) {
      std::string alias = in.string();
      std::string target = in.string();
      // As the converter's own reader does: an alias counts only when its target exists.
      const std::string resolved = resolve(target);
      // Storing the resolved name collapses chains: with variable a, the pairs (b, a), (c, b)
      // store c as a. Order matters, as (c, b) read before (b, a) is dropped. A real variable wins
      // over an alias of the same name.
      if (variables_.count(resolved) && !variables_.count(alias)) aliases_[alias] = resolved;
    }
  }
}

std::string ModelFile::resolve(const std::string& name) const {
  // Exact variables come first, then aliases, then the suffix rule.
  if (variables_.count(name)) return name;
  if (auto it = aliases_.find(name); it != aliases_.end()) return it->second;
  // Quantisation scales follow their weight's alias.
  for (const char* suffix : {"_scale", "_zero"}) {
    const size_t n = std::strlen(suffix);
    // If x/weight is an alias of y/weight, x/weight_scale becomes y/weight_scale. That result is
    // not checked for existence, so find can still return nullptr for it.
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      if (auto it = aliases_.find(name.substr(0, name.size() - n)); it != aliases_.end())
        return it->second + suffix;
    }
  }
  return name;
}

const Variable* ModelFile::find(const std::string& name) const {
  // The returned pointer refers into variables_, which no method changes after construction.
  auto it = variables_.find(resolve(name));
  return it == variables_.end() ? nullptr : &it->second;
}

const Variable& ModelFile::get(const std::string& name) const {
  if (const Variable* v = find(name)) return *v;
  throw ModelError(path().string() + ": missing variable '" + name + "'");
}

}  // namespace tarnwick::speech::format
