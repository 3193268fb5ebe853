// The model.bin container written by CTranslate2's converters: a header, named tensors and
// aliases. Parsing only; turning tensors into compute weights is the model loader's job.
//
// Layout (little-endian, no padding):
//   u32 binary_version (1..6)
//   version >= 2: string spec_name, u32 spec_revision
//   u32 n_variables, then per variable:
//     string name, u8 rank, u32 dims[rank],
//     version >= 4: u8 dtype id, u32 byte count     version <= 3: u8 item size, u32 element count
//     data
//   version >= 3: u32 n_aliases, then (string alias, string target) pairs
// where string = u16 length including a trailing NUL, then the bytes and the NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace tarnwick::speech::format {

// Ids as the file stores them.
enum class DType : uint8_t { FLOAT32 = 0, INT8 = 1, INT16 = 2, INT32 = 3, FLOAT16 = 4, BFLOAT16 = 5 };

size_t dtype_size(DType t);
const char* dtype_name(DType t);

struct Variable {
  std::string name;
  std::vector<int64_t> shape;  // empty for a scalar
  DType dtype = DType::FLOAT32;
  const uint8_t* data = nullptr;  // inside the map, not aligned
  size_t offset = 0;              // of data in the file
  size_t num_bytes = 0;

  int64_t elements() const;
  std::string shape_text() const;  // "[768, 80, 3]"
};

class ModelFile {
 public:
  // Maps and parses `path`. Throws ModelError naming the file and, for a fault inside a
  // variable record, the variable.
  explicit ModelFile(const std::filesystem::path& path);

  uint32_t binary_version() const { return version_; }
  const std::string& spec_name() const { return spec_name_; }
  uint32_t spec_revision() const { return revision_; }
  const std::filesystem::path& path() const { return file_.path(); }

  // The variable under `name` or under the target of the alias `name`; nullptr when absent.
  const Variable* find(const std::string& name) const;
  // As find(); throws ModelError "<file>: missing variable '<name>'".
  const Variable& get(const std::string& name) const;
  // The name `name` resolves to (itself when it is not an alias).
  std::string resolve(const std::string& name) const;

  const std::map<std::string, Variable>& variables() const { return variables_; }
  const std::map<std::string, std::string>& aliases() const { return aliases_; }

  // The loader is done with this variable's bytes (see MappedFile::release).
  void release(const Variable& v) const { file_.release(v.offset, v.num_bytes); }

  // "<file>: variable '<name>' <what>", the form of every message about one variable.
  std::string message(const std::string& variable, const std::string& what) const;

 private:
  platform::MappedFile file_;
  uint32_t version_ = 0;
  std::string spec_name_;
  uint32_t revision_ = 0;
  std::map<std::string, Variable> variables_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace tarnwick::speech::format
