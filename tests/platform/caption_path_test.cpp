// Caption and font paths as the ffmpeg filter graph reads them (app/utils/tool_arguments.h), with
// Windows' drive letters and separators where the Windows build runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/utils/tool_arguments.h"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(CaptionPath, DriveLettersAndSeparatorsReachTheFilterEscaped) {
  struct Case {
    fs::path path;
    fs::path working_dir;
    std::string expected;
  };
  const Case cases[] = {
#ifdef _WIN32
      {fs::path(L"C:\\Data\\work\\j1\\c1.ass"), {}, "C\\:/Data/work/j1/c1.ass"},
      {fs::path(L"C:\\Data\\work\\j1\\c1.ass"), fs::path(L"C:\\Data\\work\\j1"), "c1.ass"},
      {fs::path(L"C:\\Users\\Zo\u00eb\\AppData\\Local\\Programs\\Tarnwick\\assets\\fonts"),
       fs::path(L"C:\\Users\\Zo\u00eb\\AppData\\Local\\Tarnwick\\work\\j1"),
       "../../../Programs/Tarnwick/assets/fonts"},
      // Another drive has no relative way: the whole path, escaped.
      {fs::path(L"D:\\Fonts"), fs::path(L"C:\\Data\\work\\j1"), "D\\:/Fonts"},
      {fs::path(L"C:\\Users\\O'Brien\\c1.ass"), {}, "C\\:/Users/O\\'\\''Brien/c1.ass"},
#else
      {"/data/work/j1/c1.ass", "/data/work/j1", "c1.ass"},
      {"/data/O'Brien/c1.ass", {}, "/data/O\\'\\''Brien/c1.ass"},
      {"/data/a=b:c/c1.ass", {}, "/data/a\\=b\\:c/c1.ass"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ffmpeg_escape_path(c.path, c.working_dir), c.expected);
  }
}
