// A long talking video for the pipeline benchmarks: espeak reading a workshop monologue over
// a moving test picture.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick::bench {

// Writes `minutes` of it to `dir`/talk.mp4 (scratch files beside it) and returns its path.
inline std::filesystem::path make_talking_video(const std::filesystem::path& dir, double minutes) {
  const char* paragraph =
      "Welcome back to the workshop. Today we are building a bookshelf from reclaimed oak, and "
      "honestly it is going to be amazing! First we measure twice and cut once. Why does that "
      "matter? Because wood is expensive and mistakes are slow to fix. Next we sand every board "
      "until it feels like glass. Then we glue, clamp and wait. Patience is the whole trick here. ";
  std::string text;
  while (text.size() < minutes * 60 * 15) text += paragraph;  // espeak speaks ~15 chars/s
  test::write_file(dir / "script.txt", text);
  const std::filesystem::path wav = dir / "speech.wav", video = dir / "talk.mp4";
  const auto must = [](const std::vector<std::string>& argv) {
    if (test::run_command(argv) != 0) throw std::runtime_error(argv[0] + " failed");
  };
  must({"espeak-ng", "-v", "en-us", "-s", "150", "-f", (dir / "script.txt").string(),
        "-w", wav.string()});
  must({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30",
        "-i", wav.string(), "-t", std::to_string(minutes * 60), "-c:v", "libx264", "-preset",
        "ultrafast", "-c:a", "aac", "-shortest", video.string()});
  return video;
}

}  // namespace tarnwick::bench
