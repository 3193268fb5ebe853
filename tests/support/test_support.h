// Helpers shared by the tests: scratch directories and small process utilities.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::test {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Runs ffmpeg quietly to make a media fixture `dir`/`name`; `args` go between the global
// options and the output. Returns the fixture's path.
std::filesystem::path make_media(const std::filesystem::path& dir, const std::string& name,
                                 const std::vector<std::string>& args);

// Points tarnwick::settings at directories under `root` (uploads, outputs, work, database)
// and creates them; other fields keep their defaults.
void use_scratch_settings(const std::filesystem::path& root);

// Runs a command (no shell) and returns its exit code; output goes to the test's own streams.
int run_command(const std::vector<std::string>& argv);

// The sound of a media file as mono float samples at `rate` per second, decoded by ffmpeg.
std::vector<float> decode_mono(const std::filesystem::path& p, int rate);

// The best normalised correlation of `needle` with `hay` (both 16 kHz) at offsets within
// [from, to] seconds, in steps of 0.5 ms: how clearly a known sound is present there.
double best_correlation(const std::vector<float>& hay, const std::vector<float>& needle,
                        double from, double to);

// Calls `f`, expecting it to throw E, and returns the message (a test failure when it does not).
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when absent. For benchmarks.
long status_kb(const std::string& field);

// Resets VmHWM to the current resident size (Linux 4.0 and later); false when refused.
bool reset_peak();

}  // namespace tarnwick::test
