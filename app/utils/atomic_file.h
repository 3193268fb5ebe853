// Files that exist under their final name only when complete.
//
// The stage caches of a job are reused whenever present, so a file cut short by a crash or a
// shutdown must never appear under its final name. Invariants kept here:
//  (1) a file is written under partial_path_for(final) and renamed over `final` only when
//      complete; rename is atomic within one directory;
//  (2) its data is synced to disk before the rename, so a power cut cannot leave a final name
//      pointing at missing blocks;
//  (3) nothing reads a partial name, and the partial name of a file is always the same, so the
//      leftover of a crashed run is simply overwritten by the next attempt.
// Functions here may be called from any thread, but two writers of the same final path at once
// would share one partial name: callers make sure each file has one writer (the worker thread).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarnwick {

// The temporary name used for `final_path` while it is being written: same directory, same
// extension last (ffmpeg picks the output format from the file name), ".partial" before it:
// work/j/audio.wav -> work/j/audio.partial.wav.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// Writes `content` to the partial file beside `path`, syncs it and renames it over `path`.
// Throws std::system_error naming `path` on failure; the partial file is then removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Syncs a finished partial file (written by someone else, ffmpeg for example) and moves it over
// `path` in one step. Throws std::filesystem::filesystem_error on failure, leaving `partial`
// where it was. On Windows a `path` that another program holds open (a browser still reading a
// clip) is retried for about two seconds, then fails with std::errc::device_or_resource_busy.
void commit_file(const std::filesystem::path& partial, const std::filesystem::path& path);

// Moves the finished file `from` over `path` in one step, like commit_file, also when the two
// lie on different file systems (then through a copy under path's partial name). Throws
// std::filesystem::filesystem_error; `path` is then unchanged.
void move_file_into_place(const std::filesystem::path& from, const std::filesystem::path& path);

// Removes the partial files directly inside `dir` (not below it) and returns how many went.
// They are what a run that ended mid-write (shut down, crash, power cut) left behind, and no
// later run would ever read or replace some of them. Only for start-up, before anything
// writes in `dir`. Never throws: a file that cannot be removed is left.
size_t remove_partial_files(const std::filesystem::path& dir);

// The partial file of one final path, removed on destruction unless committed: the usual way to
// have a child process write a cache file.
//   PartialFile out(final_path);
//   run({..., out.path().string()});
//   out.commit();
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path final_path);
  ~PartialFile();  // removes the partial file unless committed; never throws
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::filesystem::path& path() const { return partial_; }
  const std::filesystem::path& final_path() const { return final_; }

  // commit_file(path(), final_path()). Throws like commit_file; the destructor then still
  // removes the partial file.
  void commit();

 private:
  std::filesystem::path final_;
  std::filesystem::path partial_;
  bool committed_ = false;
};

}  // namespace tarnwick
