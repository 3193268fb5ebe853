/*
 * Turns the token list and the JSON settings of one directory into plain structs. Each file is
 * loaded whole, and the type of a value is checked before it is converted, so that faults surface
 * as ModelError with the path in the text. A vocabulary is required and its absence throws,
 * whereas a missing config.json leaves the defaults. The two public functions share no state and
 * can run in either order.
 */
#include "format/model_directory.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tarnwick::speech::format {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelError("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file is no error here and gives an empty string, which parse_json then rejects and
  // vocabulary.txt turns into zero tokens.
  if (in.bad()) throw ModelError("cannot read " + path.string());
  return s.str();
}

json parse_json(const fs::path& path) {
  try {
    return json::parse(read_text(path));
  } catch (const json::exception& e) {
    throw ModelError(path.string() + ": not valid JSON (" + e.what() + ")");
  }
}

std::vector<int> int_list(const json& value, const fs::path& path, const char* key) {
  std::vector<int> out;
  if (!value.is_array()) throw ModelError(path.string() + ": '" + key + "' is not a list");
  for (const json& v : value) {
    if (!v.is_number_integer()) throw ModelError(path.string() + ": '" + key + "' holds a non-integer");
    out.push_back(v.get<int>());
  }
  return out;
}

}  // namespace

VocabularyFile read_vocabulary(const fs::path& dir) {
  VocabularyFile out;
  if (fs::exists(dir / "vocabulary.json")) {
    out.path = dir / "vocabulary.json";
    const json j = parse_json(out.path);
    if (!j.is_array()) throw ModelError(out.path.string() + ": expected a JSON list of tokens");
    out.tokens.reserve(j.size());
    for (const json& t : j) {
      if (!t.is_string()) throw ModelError(out.path.string() + ": a token is not a string");
      out.tokens.push_back(t.get<std::string>());
    }
    return out;
  }
  out.path = dir / "vocabulary.txt";
  if (!fs::exists(out.path))
    throw ModelError(dir.string() + ": no vocabulary.json or vocabulary.txt in the model directory");
  const std::string text = read_text(out.path);
  size_t start = 0;
  // A token's id is its line index, so blank lines must stay: "a\n\nb" gives "a", "" and "b". A
  // final newline adds no extra token, since start then equals the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // One line without '\r' turns stripping off for the whole file, because a '\r' may then belong
  // to a token.
  bool all_cr = !out.tokens.empty();
  for (const auto& t : out.tokens) all_cr = all_cr && !t.empty() && t.back() == '\r';
  if (all_cr)
    for (auto& t : out.tokens) t.pop_back();
  return out;
}

ConfigFile read_config(const fs::path& dir) {
  ConfigFile out;
  const fs::path path = dir / "config.json";
  if (!fs::exists(path)) return out;
  const json j = parse_json(path);
  if (!j.is_object()) throw ModelError(path.string() + ": expected a JSON object");
  // Here and for the keys below, null counts as absent.
  if (auto it = j.find("alignment_heads"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw ModelError(path.string() + ": 'alignment_heads' is not a list");
    for (const json& pair : *it) {
      // The size test must come before pair[0] and pair[1], which are not range-checked.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer())
        throw ModelError(path.string() + ": 'alignment_heads' holds an entry that is not [layer, head]");
      out.config.alignment_heads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    }
    // Set for an empty list too, so callers can tell "[]" from a missing key.
    out.has_alignment_heads = true;
  }
  if (auto it = j.find("lang_ids"); it != j.end() && !it->is_null()) {
    out.config.lang_ids = int_list(*it, path, "lang_ids");
    out.has_lang_ids = true;
  }
  if (auto it = j.find("suppress_ids"); it != j.end() && !it->is_null())
    out.config.suppress_ids = int_list(*it, path, "suppress_ids");
  if (auto it = j.find("suppress_ids_begin"); it != j.end() && !it->is_null())
    out.config.suppress_ids_begin = int_list(*it, path, "suppress_ids_begin");
  if (auto it = j.find("layer_norm_epsilon"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) throw ModelError(path.string() + ": 'layer_norm_epsilon' is not a number");
    out.layer_norm_epsilon = it->get<float>();
  }
  return out;
}

}  // namespace tarnwick::speech::format
