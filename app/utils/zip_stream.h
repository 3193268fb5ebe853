// A zip archive of stored (uncompressed) files, written front to back into a sink while it is
// made: nothing is held in memory but one read buffer, and nothing is written to disk, so a
// download of many clips starts at once and costs no space. (libzip wants a seekable output.)
//
// Each entry's CRC-32 is known only after its data has gone out, so it follows the data in a
// data descriptor (general purpose flag bit 3); the central directory repeats it. Sizes are
// known beforehand, which makes the archive's length known too (a Content-Length). Archives
// and entries past 4 GiB are not written (no ZIP64): the caller checks zip_size() first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/platform/file_handle.h"

namespace tarnwick {

struct ZipEntry {
  std::string name;  // UTF-8, '/' separated; flagged as UTF-8 in the archive
  platform::FileHandle file;  // open for reading
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch, shown as the entry's date (UTC)
};

// The archive's length in bytes for these entries.
std::uint64_t zip_size(const std::vector<ZipEntry>& entries);

// Largest archive write_zip() accepts.
inline constexpr std::uint64_t ZIP_MAX_SIZE = 0xFFFFFFFFull;

// Writes the archive into `sink`, which returns false to stop (the client went away).
// Returns false when the sink stopped; throws std::runtime_error when a file cannot be read or
// is shorter than its entry's size, or the archive would exceed ZIP_MAX_SIZE.
bool write_zip(const std::vector<ZipEntry>& entries,
               const std::function<bool(const char* data, size_t size)>& sink);

}  // namespace tarnwick
