#include "app/utils/tool_arguments.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/utils/process.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class ToolArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_scratch_settings(dir_.path()); }

  TempDir dir_;
};

TEST_F(ToolArgumentsTest, EscapedPathIsAbsoluteResolvedAndEscaped) {
  const std::string base = fs::weakly_canonical(dir_.path()).string();
  ASSERT_EQ(base.find_first_of(":'=\\"), std::string::npos);
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");

  struct Case {
    fs::path input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {dir_ / "work" / "c1.ass", base + "/work/c1.ass"},
      {dir_ / "link" / "c1.ass", base + "/real/c1.ass"},
      {dir_ / "C:" / "Data" / "c1.ass", base + "/C\\:/Data/c1.ass"},
      // On Linux a backslash is part of a folder's name, not a separator.
      {dir_ / "Data\\work\\c1.ass", base + "/Data\\\\work\\\\c1.ass"},
      {dir_ / "O'Neil" / "a=b, [c];d.ass", base + "/O\\'\\''Neil/a\\=b, [c];d.ass"},
  };
  for (const Case& c : cases) EXPECT_EQ(ffmpeg_escape_path(c.input), c.expected) << c.input;

  const std::string cwd = fs::weakly_canonical(fs::current_path()).string();
  ASSERT_EQ(cwd.find_first_of(":'=\\"), std::string::npos);
  EXPECT_EQ(ffmpeg_escape_path("sub/c1.ass"), cwd + "/sub/c1.ass");
}

// Given the tool's working directory, a path is written relative to it (still resolved and
// escaped), so a folder above it with any name never reaches the filter.
TEST_F(ToolArgumentsTest, EscapedPathIsRelativeToTheToolsWorkingDirectory) {
  const fs::path data = dir_ / "Zoë Ångström's data";
  fs::create_directories(data / "work" / "j1");
  fs::create_directory_symlink(data / "work", dir_ / "link");
  struct Case {
    fs::path input, working_dir;
    std::string expected;
  };
  const std::vector<Case> cases{
      {data / "work" / "j1" / "c1.ass", data / "work" / "j1", "c1.ass"},
      {data / "work" / "j1" / "sub" / "a=b.txt", data / "work" / "j1", "sub/a\\=b.txt"},
      {data / "cache" / "f.txt", data / "work" / "j1", "../../cache/f.txt"},
      {dir_ / "link" / "j1" / "c1.ass", data / "work" / "j1", "c1.ass"},
      {data / "work" / "j1" / "c1.ass", dir_ / "link" / "j1", "c1.ass"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ffmpeg_escape_path(c.input, c.working_dir), c.expected) << c.input;
}

TEST_F(ToolArgumentsTest, EscapedPathReachesTheAssFilter) {
  // Directory names with every character that means something to a filter graph.
  const fs::path folder = dir_ / "O'Neil: a=b, [c];d\\e";
  const fs::path subs = folder / "c1.ass";
  test::write_file(subs,
                   "[Script Info]\nScriptType: v4.00+\nPlayResX: 64\nPlayResY: 64\n\n"
                   "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Roboto,20\n\n"
                   "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                   "Dialogue: 0,0:00:00.00,0:00:01.00,Default,hello\n");
  auto render = [&](const fs::path& ass) {
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.2", "-vf",
         "scale=64:64,ass='" + ffmpeg_escape_path(ass) + "'", "-f", "null", "-"});
  };
  EXPECT_NO_THROW(render(subs));
  // The filter really reads the file: a missing one fails.
  EXPECT_THROW(render(folder / "missing.ass"), FFmpegError);
  // Named relative to the folder the tool runs in.
  EXPECT_NO_THROW(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.2",
                       "-vf", "scale=64:64,ass='" + ffmpeg_escape_path(subs, folder) + "'", "-f",
                       "null", "-"},
                      folder));
}

TEST(ToolArguments, FixedPointIsCorrectlyRounded) {
  EXPECT_EQ(format_fixed(12.5, 3), "12.500");
  EXPECT_EQ(format_fixed(12.3456, 3), "12.346");
  EXPECT_EQ(format_fixed(20.0 - 12.3456, 3), "7.654");
  EXPECT_EQ(format_fixed(0.0, 3), "0.000");
  EXPECT_EQ(format_fixed(1.0625, 3), "1.062");  // an exact binary tie goes to even
  EXPECT_EQ(format_fixed(2.0005, 3), "2.001");  // just above the tie in binary
  EXPECT_EQ(format_fixed(1e20, 3), "100000000000000000000.000");
}

}  // namespace
}  // namespace tarnwick
