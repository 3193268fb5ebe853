// Files by handle (app/platform/file_handle.h) where the platforms differ: names beyond ASCII,
// a served file that must not lead out of its folder, and a file open for reading (a clip being
// downloaded) that is replaced or deleted meanwhile.
#include "app/platform/file_handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/platform/files.h"
#include "platform/scratch.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

void write_plain(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_whole(const platform::FileHandle& f) {
  std::string out;
  char buf[7];  // small steps: offsets matter
  for (;;) {
    std::error_code ec;
    const size_t n = f.read_at(out.size(), buf, sizeof buf, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec || n == 0) return out;
    out.append(buf, n);
  }
}

struct Tree {
  test::ScratchDir scratch;
  fs::path root = scratch.path() / fs::path(u8"Zo\u00eb \u00c5ngstr\u00f6m") / "frontend_dist";
  fs::path outside = scratch.path() / "secret.txt";
  Tree() {
    fs::create_directories(root / "assets");
    write_plain(root / "index.html", "<p>page</p>");
    write_plain(root / "assets" / fs::path(u8"\u00e5.js"), "code");
    write_plain(outside, "not served");
  }
};

}  // namespace

TEST(FileHandle, OpensOnlyWhatLiesBelowTheRoot) {
  Tree t;
  std::error_code ec;
  // A link out of the tree, where the system lets us make one (Windows may not).
  fs::create_symlink(t.outside, t.root / "link.txt", ec);
  const bool have_link = !ec;
  fs::create_directory_symlink(t.scratch.path(), t.root / "up", ec);
  const bool have_dir_link = !ec;

  struct Case {
    const char* relative;
    const char* content;  // nullptr: refused
  } cases[] = {
      {"index.html", "<p>page</p>"},
      {"assets/\xc3\xa5.js", "code"},
      {"missing.html", nullptr},
      {"link.txt", nullptr},
      {"up/secret.txt", nullptr},
      {"/etc/hostname", nullptr},
      {"C:/Windows/win.ini", nullptr},
      {"index.html:hidden", nullptr},
      {"NUL", nullptr},
      {"con", nullptr},
      {"assets/\xff.js", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    if (std::string(c.relative) == "link.txt" && !have_link) continue;
    if (std::string(c.relative) == "up/secret.txt" && !have_dir_link) continue;
    const platform::FileHandle f = platform::open_beneath(t.root, c.relative);
    if (!c.content) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    const auto info = f.info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, std::string(c.content).size());
    EXPECT_EQ(read_whole(f), c.content);
  }
  const platform::FileHandle dir = platform::open_beneath(t.root, "");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir.info()->directory);
  EXPECT_FALSE(dir.info()->regular);
}

TEST(FileHandle, AFileOpenForReadingCanBeReplacedOrDeletedAndStillReadsWhole) {
  Tree t;
  const fs::path clip = t.root / fs::path(u8"clip \u00e9.mp4");
  write_plain(clip, "the first render");
  std::error_code ec;
  const platform::FileHandle reading = platform::open_for_reading(clip, ec);
  ASSERT_TRUE(reading) << ec.message();
  const auto before = platform::file_info(clip);

  // A re-render while the clip is being downloaded: replaced where the system renames the POSIX
  // way (Linux, Windows 10); elsewhere (older Windows, Wine) a clear "busy" with nothing lost.
  const fs::path next = t.root / "clip.partial.mp4";
  write_plain(next, "the second render, longer");
  if (const std::error_code replaced = platform::replace_file(next, clip)) {
    EXPECT_EQ(replaced, std::errc::device_or_resource_busy) << replaced.message();
    EXPECT_TRUE(fs::exists(next));
    EXPECT_EQ(platform::file_info(clip)->identity, before->identity);
  } else {
    EXPECT_FALSE(fs::exists(next));
    const auto after = platform::file_info(clip);
    ASSERT_TRUE(before && after);
    EXPECT_NE(before->identity, after->identity);
    EXPECT_EQ(after->size, std::string("the second render, longer").size());
  }
  EXPECT_EQ(read_whole(reading), "the first render");

  // A job deleted while its clip is being downloaded.
  const fs::path other = t.root / "other.mp4";
  write_plain(other, "another clip");
  platform::FileHandle second = platform::open_for_reading(other, ec);
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::remove(other, ec)) << ec.message();
  EXPECT_EQ(read_whole(second), "another clip");
  EXPECT_FALSE(second.close());
  EXPECT_FALSE(fs::exists(other));
}

TEST(FileHandle, WritesAndReadsUnderAFolderNamedBeyondAscii) {
  Tree t;
  const fs::path upload = t.root / fs::path(u8"upload \u65e5\u672c.partial.mp4");
  std::error_code ec;
  platform::FileHandle out = platform::create_for_writing(upload, ec);
  ASSERT_TRUE(out) << ec.message();
  EXPECT_FALSE(out.write_all("0123456789", 10));
  EXPECT_FALSE(out.write_all("abc", 3));
  EXPECT_FALSE(out.close());
  EXPECT_FALSE(out);

  const platform::FileHandle in = platform::open_for_reading(upload, ec);
  ASSERT_TRUE(in);
  char buf[4];
  EXPECT_EQ(in.read_at(8, buf, sizeof buf, ec), 4u);
  EXPECT_EQ(std::string(buf, 4), "89ab");
  EXPECT_EQ(in.read_at(13, buf, sizeof buf, ec), 0u);
  EXPECT_FALSE(ec);

  EXPECT_FALSE(platform::open_for_reading(t.root / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::file_info(t.root / "missing"));
}

TEST(FileHandle, NarrowNamesOpenFilesInFoldersNamedBeyondAscii) {
  Tree t;
  const fs::path model = t.root / fs::path(u8"mod\u00e8le") / "en-us.dict";
  fs::create_directories(model.parent_path());
  write_plain(model, "hello HH AH L OW\n");
  const std::string name = platform::narrow_path(model);
  // What a library does with it: the C runtime's narrow fopen.
  std::FILE* f = std::fopen(name.c_str(), "rb");
  ASSERT_NE(f, nullptr) << name;
  char buf[6] = {};
  EXPECT_EQ(std::fread(buf, 1, 5, f), 5u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "hello");
}
