// Atomic replacement (app/utils/atomic_file.h over app/platform/files.h) where Windows differs:
// names beyond ASCII under a folder with spaces, as a user's data folder has, and a target that
// another program holds open while it is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/utils/atomic_file.h"
#include "platform/scratch.h"

using namespace tarnwick;
using tarnwick::test::utf8;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_plain(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::set<fs::path> names_in(const fs::path& dir) {
  std::set<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A user's data folder, as Windows names it for a user called Zoë Ångström.
struct UserFolder {
  test::ScratchDir scratch;
  fs::path dir = scratch.path() / fs::path(u8"Zo\u00eb \u00c5ngstr\u00f6m") / "AppData Local" / "Tarnwick";
  UserFolder() { fs::create_directories(dir); }
};

// Holds `path` open for reading the way most programs open a file: others may read and write
// it, not delete or rename over it (no FILE_SHARE_DELETE; on POSIX nothing stops a rename).
class Reader {
 public:
  explicit Reader(const fs::path& path) {
#ifdef _WIN32
    h_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE);
#else
    in_.open(path, std::ios::binary);
    EXPECT_TRUE(in_.is_open());
#endif
  }
  ~Reader() { close(); }
  void close() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
#else
    in_.close();
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  std::ifstream in_;
#endif
};

TEST(FileReplace, PartialNamesKeepLettersBeyondAscii) {
  const fs::path dir = fs::path(u8"C:/Users/Zo\u00eb \u00c5ngstr\u00f6m/work");
  EXPECT_EQ(partial_path_for(dir / fs::path(u8"clip \u00e5.mp4")), dir / fs::path(u8"clip \u00e5.partial.mp4"));
  EXPECT_EQ(partial_path_for(dir / fs::path(u8"\u65e5\u672c")), dir / fs::path(u8"\u65e5\u672c.partial"));
}

TEST(FileReplace, WritesAndCommitsUnderAFolderNamedBeyondAscii) {
  UserFolder user;
  const fs::path file = user.dir / fs::path(u8"transcript \u00e9t\u00e9.json");
  write_file_atomically(file, "first, longer content\n");
  write_file_atomically(file, "[]");
  EXPECT_EQ(read_all(file), "[]");

  const fs::path clip = user.dir / fs::path(u8"clip \u00c5.mp4");
  {
    PartialFile out(clip);
    write_plain(out.path(), "rendered");
    out.commit();
  }
  EXPECT_EQ(read_all(clip), "rendered");
  EXPECT_EQ(names_in(user.dir), (std::set<fs::path>{file.filename(), clip.filename()}));

  write_plain(partial_path_for(clip), "left by a crash");
  EXPECT_EQ(remove_partial_files(user.dir), 1u);
  EXPECT_EQ(names_in(user.dir).size(), 2u);
}

TEST(FileReplace, ATargetHeldOpenBrieflyIsReplacedOnceLetGo) {
  UserFolder user;
  const fs::path clip = user.dir / fs::path(u8"c1 \u00e5.mp4");
  write_plain(clip, "old clip");
  Reader browser(clip);
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    browser.close();
  });
  PartialFile out(clip);
  write_plain(out.path(), "new clip");
  EXPECT_NO_THROW(out.commit());
  let_go.join();
  EXPECT_EQ(read_all(clip), "new clip");
  EXPECT_FALSE(fs::exists(out.path()));
}

#ifdef _WIN32
// Only Windows refuses the replace; POSIX renames over an open file.
TEST(FileReplace, ATargetHeldOpenThroughoutFailsClearlyAndLosesNothing) {
  UserFolder user;
  const fs::path clip = user.dir / fs::path(u8"c1 \u00e5.mp4");
  write_plain(clip, "old clip");
  Reader browser(clip);

  try {
    write_file_atomically(clip, "newer");
    ADD_FAILURE() << "replaced a file held open";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot rename into " + utf8(clip) + ": Device or resource busy");
  }
  EXPECT_EQ(read_all(clip), "old clip");

  const fs::path partial = partial_path_for(clip);
  write_plain(partial, "new clip");
  try {
    commit_file(partial, clip);
    ADD_FAILURE() << "replaced a file held open";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::device_or_resource_busy) << e.what();
  }
  EXPECT_EQ(read_all(clip), "old clip");
  EXPECT_EQ(read_all(partial), "new clip");  // still there for another try
  browser.close();
  EXPECT_EQ(read_all(clip), "old clip");
  commit_file(partial, clip);
  EXPECT_EQ(read_all(clip), "new clip");
}
#endif

}  // namespace
