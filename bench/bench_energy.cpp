// Loudness analysis of a long recording: wall time and peak resident memory.
//
//   build/bench_energy [minutes=60] [repetitions=3]
//
// Writes a 16 kHz mono 16-bit WAV of the given length into a temporary directory (speech-like
// noise whose level drifts, with a loud burst every few minutes), then runs
// detect_energy_spikes() with the default window and threshold several times. The file is in
// the page cache after being written, as audio.wav is right after extraction. Peak memory is
// the process's high-water mark (VmHWM), reset just before the analysis, so it covers the
// analysis alone on top of the program's own resident pages, which are printed too.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/pipeline/energy_detection.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int RATE = 16000;

void write_recording(const fs::path& path, int minutes) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    std::exit(1);
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<short> chunk(RATE);  // one second at a time: the writer stays small too
  for (long second = 0; second < long(minutes) * 60; ++second) {
    const bool burst = second % 180 >= 90 && second % 180 < 93;
    const float level = burst ? 12000.0f : 900.0f * (1.2f + std::sin(float(second) / 7.0f));
    for (short& s : chunk)
      s = short(std::clamp(noise(rng) * level, -32768.0f, 32767.0f));
    sf_writef_short(f, chunk.data(), RATE);
  }
  sf_close(f);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  test::TempDir dir;
  const fs::path wav = dir / "audio.wav";
  write_recording(wav, minutes);
  std::printf("recording: %d min, 16 kHz mono 16-bit, %.1f MB\n", minutes,
              double(fs::file_size(wav)) / 1e6);

  const long base_kb = test::status_kb("VmRSS");
  const bool peak_reset = test::reset_peak();
  double best = 1e30;
  size_t spike_count = 0;
  for (int r = 0; r < repetitions; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto spikes = detect_energy_spikes(wav, 1.0, 1.8);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
    spike_count = spikes.size();
    std::printf("run %d: %.3f s\n", r + 1, s);
  }
  std::printf("spikes found: %zu\n", spike_count);
  std::printf("wall time, best of %d: %.3f s (target < 1 s)\n", repetitions, best);
  std::printf("resident before analysis: %.1f MB\n", double(base_kb) / 1024.0);
  std::printf("peak resident%s: %.1f MB (target < 20 MB)\n",
              peak_reset ? " during analysis" : " of the whole run (peak reset unavailable)",
              double(test::status_kb("VmHWM")) / 1024.0);
  return 0;
}
