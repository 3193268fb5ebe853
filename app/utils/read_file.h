// Reading a whole file into memory: caches, transcripts, posters, the settings file. Every
// reader opens in binary mode, so what is read is the bytes on disk on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// The file's bytes, or std::nullopt when it cannot be opened (absent, a folder, no permission).
// Throws std::runtime_error "cannot read <path>" when it opens but reading fails part-way.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// The file's bytes. Throws std::runtime_error "cannot read <path>" when it cannot be opened
// or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnwick
