/*
 * Replaces files in one step, by preparing the content under a sibling name and then moving it
 * over the target. write_file_atomically does this for content in memory, PartialFile for a file
 * that other code writes at its path. remove_partial_files knows both shapes of the sibling name
 * and clears what an interrupted run left behind.
 */
#include "app/utils/atomic_file.h"

#include <system_error>

#include "app/platform/files.h"

namespace tarnwick {

namespace fs = std::filesystem;

fs::path partial_path_for(const fs::path& final_path) {
  // Joined as paths, not as text: a name beyond ASCII must not pass through the narrow encoding,
  // which is not UTF-8 on Windows.
  fs::path name = final_path.stem();
  // The extension stays last: "clip.mp4" gives "clip.partial.mp4", while "data" gives
  // "data.partial".
  name += ".partial";
  name += final_path.extension();
  fs::path p = final_path;
  p.replace_filename(name);
  return p;
}

size_t remove_partial_files(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string stem = p.stem().string();
    // The first test catches "data.partial"; the second catches "clip.partial.mp4", whose stem
    // ends in the 8 characters of ".partial" with something before them.
    const bool partial = p.extension() == ".partial" ||
                         (stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".partial") == 0);
    // Kept apart from ec, so that one file that cannot be removed does not end the loop.
    std::error_code file_ec;
    if (partial && it->is_regular_file(file_ec) && fs::remove(p, file_ec)) ++removed;
  }
  return removed;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path tmp = partial_path_for(path);
  if (const auto failure = platform::write_durably(tmp, content)) {
    std::error_code ignored;
    if (failure->step != platform::FileFailure::Step::OPEN) fs::remove(tmp, ignored);
    const char* what = "cannot write";
    if (failure->step == platform::FileFailure::Step::SYNC) what = "cannot sync";
    if (failure->step == platform::FileFailure::Step::CLOSE) what = "cannot close";
    throw std::system_error(failure->code, std::string(what) + " " + path.string());
  }
  if (const std::error_code ec = platform::replace_file(tmp, path)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec, "cannot rename into " + path.string());
  }
}

void commit_file(const fs::path& partial, const fs::path& path) {
  // Syncing comes before the rename; otherwise a crash could leave the final name on content that
  // never reached the disk.
  if (const auto failure = platform::sync_file(partial))
    throw fs::filesystem_error(failure->step == platform::FileFailure::Step::OPEN ? "cannot commit" : "cannot sync",
                               partial, path, failure->code);
  if (const std::error_code ec = platform::replace_file(partial, path))
    throw fs::filesystem_error("cannot rename", partial, path, ec);
}

void move_file_into_place(const fs::path& from, const fs::path& path) {
  try {
    commit_file(from, path);
    return;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::cross_device_link) throw;
  }
  // The two folders are on different file systems: copy beside the target first, so the
  // target still changes in one step.
  PartialFile copy(path);
  // Overwriting lets the copy succeed over a partial file left by an earlier run.
  fs::copy_file(from, copy.path(), fs::copy_options::overwrite_existing);
  copy.commit();
  std::error_code ec;
  // The target is already in place, so failing to remove the source is not an error.
  fs::remove(from, ec);
}

PartialFile::PartialFile(fs::path final_path)
    : final_(std::move(final_path)), partial_(partial_path_for(final_)) {}

PartialFile::~PartialFile() {
  if (committed_) return;
  std::error_code ec;
  fs::remove(partial_, ec);  // absent when the writer failed before creating it
}

void PartialFile::commit() {
  commit_file(partial_, final_);
  // Reached only when commit_file did not throw; after a failure the destructor still deletes the
  // partial file.
  committed_ = true;
}

}  // namespace tarnwick
