// A fixture for tests of the media steps: the program's assets come from this source tree, and
// the media tool can be swapped for a stand-in that records its arguments. <bundle_dir> and
// settings.ffmpeg_path are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/config_internal.h"
#include "support/test_support.h"

namespace tarnwick::test {

class MediaStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_bundle_ = locations().bundle_dir;
    saved_ffmpeg_ = settings.ffmpeg_path;
    // assets/: the quack, fonts.conf for the captions
    detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
  }
  void TearDown() override {
    detail::writable_locations().bundle_dir = saved_bundle_;
    settings.ffmpeg_path = saved_ffmpeg_;
  }

  // Makes settings.ffmpeg_path a stand-in that writes its arguments, one a line, to the
  // returned file and creates its output file (the last argument) empty.
  std::filesystem::path install_recording_ffmpeg() {
    const std::filesystem::path script = dir_ / "fake-ffmpeg";
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
               "pwd -P > \"$(dirname \"$0\")/cwd.txt\"\n"
               "for last; do :; done\n"
               ": > \"$last\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    settings.ffmpeg_path = script.string();
    return dir_ / "args.txt";
  }

  // The file's lines without their line ends (a last line without one is dropped).
  static std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : read_file(p)) {
      if (c == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  TempDir dir_;

 private:
  std::filesystem::path saved_bundle_;
  std::string saved_ffmpeg_;
};

}  // namespace tarnwick::test
