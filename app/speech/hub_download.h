// Fetching a converted Whisper model from the Hugging Face Hub into the hub's own cache, so
// that faster-whisper, huggingface-cli and Tarnwick share one copy.
//
// The hub's plain HTTP interface, as its own client uses it:
//   GET {endpoint}/api/models/{repo}/revision/{revision}  -> {"sha": commit, "siblings": [{"rfilename"}]}
//   GET {endpoint}/{repo}/resolve/{commit}/{file}         -> the file, often through a redirect
//     to another host; X-Linked-Etag (else ETag) is the SHA-256 of a large file, X-Linked-Size
//     (else Content-Length) its size.
// The cache layout: <hub>/models--<org>--<name>/blobs/<etag> holds each file,
// snapshots/<commit>/<file> links to it (a relative symbolic link; a hard link or a copy where
// links cannot be made), refs/main names the commit. A file is written as
// blobs/<etag>.incomplete (resumed with Range after a cut connection) and takes its name only
// once its size and checksum are right.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

// The model cannot be had from the hub; the message says why in plain words.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Whisper size a user can pick, its repository and about how much its download weighs (the
// files fetched, in MB of a million bytes).
struct WhisperSize {
  const char* name;
  const char* repo;
  int download_mb;
};
// Every size name known, smallest family first.
const std::vector<WhisperSize>& whisper_sizes();

// The hub repository of a Whisper size name ("small" -> "Systran/faster-whisper-small",
// "distil-large-v3" -> "Systran/faster-distil-whisper-large-v3", "turbo" ->
// "mobiuslabsgmbh/faster-whisper-large-v3-turbo"); a full "org/name" is taken as it is.
// Nothing for a name that is neither.
std::optional<std::string> whisper_hub_repo(const std::string& size_or_repo);

// Whether `text` has the form "org/name" (two plain parts).
bool is_hub_repo_name(const std::string& text);

// HF_ENDPOINT when set (trailing slashes removed), else https://huggingface.co.
std::string hub_endpoint();

// <hub_dir>/models--<org>--<name>.
std::filesystem::path hub_repo_dir(const std::filesystem::path& hub_dir, const std::string& repo);

// Bytes of the wanted files done so far (already cached ones included) and in all.
using HubProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct HubFetch {
  std::string endpoint;            // e.g. hub_endpoint()
  std::string revision = "main";
  HubProgress on_progress;         // may be empty; may throw to stop the download
  int attempts = 6;                // per file: a cut connection is resumed this many times
  std::chrono::milliseconds timeout{30'000};  // connect and each read
};

// The files of a model repository the Whisper engine reads, or that its other users expect
// beside them (faster-whisper fetches the same set).
bool is_whisper_model_file(const std::string& name);

// Fetches the Whisper model files of `repo` at `fetch.revision` into the cache under `hub_dir`
// and returns the snapshot directory holding them all. Files already in the cache are not
// fetched again. One download runs at a time in the process: a second call waits for the
// first, then finds its files cached. Throws HubError (no network, refused, not a model,
// corrupt) and leaves no half-written file under a final name; whatever the progress callback
// throws is passed on, the part written so far kept for the next attempt.
std::filesystem::path download_hub_snapshot(const std::string& repo,
                                            const std::filesystem::path& hub_dir,
                                            const HubFetch& fetch);

// While a download runs: the seconds it still needs at the rate it has had so far; nothing when
// none runs or it has not run long enough to tell. Any thread.
std::optional<double> hub_download_seconds_left();

}  // namespace tarnwick
