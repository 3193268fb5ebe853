// Finding the converted Whisper model that `whisper_model_size` names.
//
// The setting is either a directory path (it holds a path separator) or a size name such as
// "small" or "base.en". A size name is looked up, in this order:
//   1. <app data dir>/models/whisper-<size>/
//   2. the Hugging Face hub cache: <hub>/models--<org>--<name>/snapshots/<rev>/ of the size's
//      repository (whisper_hub_repo: Systran/faster-whisper-<size> and the distilled and turbo
//      ones), the revision named by refs/main first, then the others in name order.
// A path of the form "org/name" that is no folder names a hub repository, found in the cache.
// A directory counts as a model only when it holds model.bin, config.json and a vocabulary
// file (vocabulary.json or vocabulary.txt). Pure file-system reads; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

struct WhisperModelLookup {
  std::optional<std::filesystem::path> dir;  // the model directory, when one was found
  // When nothing was found: why, naming every place that was searched. Empty otherwise.
  std::string problem;
};

// Looks for the model named by `size_or_path`. `app_data_dir` is the data directory, `hub_dir`
// the Hugging Face hub cache (may be empty: then only our own folder is searched).
// Never throws for a missing model; the outcome says what was searched.
WhisperModelLookup find_whisper_model(const std::string& size_or_path,
                                      const std::filesystem::path& app_data_dir,
                                      const std::filesystem::path& hub_dir);

// The Hugging Face hub cache: $HF_HOME/hub, else <home>/.cache/huggingface/hub (home from
// HOME, else USERPROFILE). Empty when none of those variables is set.
std::filesystem::path hugging_face_hub_dir();

// The file a model directory lacks ("model.bin", "config.json", "vocabulary.json or
// vocabulary.txt"), or empty when it is complete. A dangling link counts as missing, so a
// half-finished hub download is not taken for a model.
std::string whisper_model_dir_problem(const std::filesystem::path& dir);

}  // namespace tarnwick
