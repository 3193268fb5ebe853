// The text files of a model directory: vocabulary.json / vocabulary.txt and config.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "speech/whisper.h"

namespace tarnwick::speech::format {

struct VocabularyFile {
  std::filesystem::path path;
  std::vector<std::string> tokens;  // in id order
};

// vocabulary.json (a JSON array of strings) when present, else vocabulary.txt (one token a
// line; a trailing '\r' is dropped only when every line has one). Throws ModelError.
VocabularyFile read_vocabulary(const std::filesystem::path& dir);

struct ConfigFile {
  ModelConfig config;  // lists that are absent stay empty
  bool has_alignment_heads = false;
  bool has_lang_ids = false;
  std::optional<float> layer_norm_epsilon;
};

// config.json; a missing file (binary versions before 6 had none) gives an empty ConfigFile.
// Throws ModelError naming the file and key for malformed JSON or mistyped values.
ConfigFile read_config(const std::filesystem::path& dir);

}  // namespace tarnwick::speech::format
