/*
 * Loads a whole file through a string stream; read_file() wraps the optional form and turns its
 * nullopt into an exception.
 */
#include "app/utils/read_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick {

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on `text` here, yet the result is an empty string, not nullopt.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return std::move(text).str();
}

std::string read_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file_if_present(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return std::move(*text);
}

}  // namespace tarnwick
