/*
 * Checks that files are replaced as a whole: content is first written under a neighbouring partial
 * name and then renamed to the final one. The cases cover the naming rule, the sweep for
 * leftovers, one-call writes, committing a finished file, and the scoped PartialFile for writers
 * such as ffmpeg that need a path. Most finish by comparing the directory's complete listing, so a
 * forgotten partial file fails them as surely as wrong content. Each case that touches the disk
 * works in its own temporary directory.
 */
#include "app/utils/atomic_file.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "app/utils/process.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returned as a set because directory iteration has no defined order. Subdirectories are listed by
// name but not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(AtomicFileTest, PartialNameKeepsDirectoryAndExtension) {
  // The marker goes before the last extension only, so "a.b.mp4" becomes "a.b.partial.mp4".
  // Keeping the extension lets ffmpeg still choose the format from the name, and staying in the
  // same directory keeps the rename within one file system.
  const std::vector<std::pair<fs::path, fs::path>> cases{
      {"/data/work/j1/audio.wav", "/data/work/j1/audio.partial.wav"},
      {"energy.json", "energy.partial.json"},
      {"/data/outputs/c1.mp4", "/data/outputs/c1.partial.mp4"},
      {"/data/a.b.mp4", "/data/a.b.partial.mp4"},
      {"/data/noext", "/data/noext.partial"},
  };
  for (const auto& [final_path, partial] : cases) EXPECT_EQ(partial_path_for(final_path), partial);
}

TEST(AtomicFileTest, RemovesOnlyPartialFilesDirectlyInTheFolder) {
  TempDir dir;
  // Three of these names are partial ones. "partial.mp4" has nothing before the marker and
  // "notes.partiality.txt" merely begins an extension with it, so both must stay.
  for (const char* name : {"audio.partial.wav", "noext.partial", "c1.partial.mp4", "audio.wav",
                           "c1.mp4", "partial.mp4", "notes.partiality.txt"})
    test::write_file(dir / name, "x");
  // A directory whose name fits the pattern must survive as well.
  fs::create_directories(dir / "j1.partial.d");
  fs::create_directories(dir / "j2");
  test::write_file(dir / "j2" / "energy.partial.json", "x");

  EXPECT_EQ(remove_partial_files(dir.path()), 3u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"audio.wav", "c1.mp4", "partial.mp4",
                                                   "notes.partiality.txt", "j1.partial.d", "j2"}));
  EXPECT_TRUE(fs::exists(dir / "j2" / "energy.partial.json"));  // one level only
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(remove_partial_files(dir / "missing"), 0u);
}

TEST(AtomicFileTest, WritesAndReplacesLeavingNothingElse) {
  TempDir dir;
  const fs::path path = dir / "energy.json";
  // The leftover of an earlier run cut short must neither survive nor be taken for the file.
  test::write_file(partial_path_for(path), "[ {\"start_ti");

  write_file_atomically(path, "first, longer content\n");
  EXPECT_EQ(test::read_file(path), "first, longer content\n");
  // Shorter than the text before it, so any remainder of the old content would show.
  write_file_atomically(path, "[]");
  EXPECT_EQ(test::read_file(path), "[]");
  // Three MiB with a different last byte: a cut or damaged end cannot pass the comparison.
  std::string big(3 << 20, 'x');
  big.back() = 'y';
  write_file_atomically(path, big);
  EXPECT_EQ(test::read_file(path), big);
  // Empty content must still leave an existing, empty file.
  write_file_atomically(path, "");
  EXPECT_EQ(test::read_file(path), "");

  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"energy.json"});
}

TEST(AtomicFileTest, FailedWriteNamesThePathAndLeavesNoPartial) {
  TempDir dir;
  // Missing directory: nothing can be created.
  const fs::path nowhere = dir / "missing" / "energy.json";
  try {
    write_file_atomically(nowhere, "[]");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    // The message must name the path the caller asked for, so that a failure can be traced to its
    // file.
    EXPECT_NE(std::string(e.what()).find(nowhere.string()), std::string::npos) << e.what();
  }
  // The final name is taken by a directory: the rename fails after the data was written.
  fs::create_directories(dir / "taken" / "inside");
  // A regular file cannot be renamed over a directory. The listing below then shows that the
  // partial file written beside it was removed.
  EXPECT_THROW(write_file_atomically(dir / "taken", "[]"), std::system_error);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
}

TEST(AtomicFileTest, CommitMovesAFinishedFileOverTheOldOne) {
  TempDir dir;
  const fs::path path = dir / "audio.wav";
  test::write_file(path, "old");
  test::write_file(partial_path_for(path), "new");
  // The rename consumes the partial file, which is why a second commit has no source.
  commit_file(partial_path_for(path), path);
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"audio.wav"});

  // Nothing to commit: the old file stays as it was.
  EXPECT_THROW(commit_file(partial_path_for(path), path), fs::filesystem_error);
  EXPECT_EQ(test::read_file(path), "new");
}

TEST(AtomicFileTest, PartialFileAppearsUnderItsNameOnlyWhenCommitted) {
  TempDir dir;
  const fs::path path = dir / "tone.wav";
  {
    // The block ends the object's life before the checks below, so they also cover what its
    // destructor does after a commit.
    PartialFile out(path);
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.2",
         out.path().string()});
    // Until the commit, the output is visible under the partial name only.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(out.path()));
    out.commit();
  }
  // The lower bound shows that ffmpeg's audio arrived, not just an empty file or a bare header.
  EXPECT_GT(fs::file_size(path), 1000u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"tone.wav"});

  // A writer that fails half-way: its partial output goes, the committed file stays.
  const auto before = test::read_file(path);
  try {
    PartialFile out(path);
    test::write_file(out.path(), "half a WAV");
    // Unwinding destroys the PartialFile before the handler runs, and without a commit its
    // destructor has to delete the file.
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"tone.wav"});

  // A writer that failed before creating anything: nothing to clean, nothing thrown.
  { PartialFile out(dir / "never.wav"); }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"tone.wav"});
}

}  // namespace
}  // namespace tarnwick
