// The voice-activity network over a long recording on one thread: wall and CPU time, and the
// process's peak resident memory.
//
//   build/bench_vad [minutes=60] [model=assets/silero_vad_v6.onnx]
//
// The audio is made on the fly in 10 s blocks (noise whose level drifts, with tone bursts) and
// fed as a stream, so memory holds the network, one block and the probabilities, never the
// recording. The network's cost does not depend on what the audio holds. Targets for an hour:
// under 20 s and under 50 MB.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "speech/vad.h"
#include "support/test_support.h"

using namespace tarnwick;

namespace {

double load_average() {
  double one = 0.0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string path =
      argc > 2 ? argv[2] : std::string(TARNWICK_SOURCE_DIR) + "/assets/silero_vad_v6.onnx";
  try {
    const auto load_start = std::chrono::steady_clock::now();
    const auto model = speech::VadModel::load(path);
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    const long after_load_kb = test::status_kb("VmRSS");

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> block(10 * speech::VAD_SAMPLE_RATE);
    const int64_t total = int64_t{minutes} * 60 * speech::VAD_SAMPLE_RATE;

    speech::VoiceActivityDetector detector(model);
    double generate_s = 0.0, generate_cpu_s = 0.0;
    const double cpu_start = bench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total; done += static_cast<int64_t>(block.size())) {
      const auto g = std::chrono::steady_clock::now();
      const double g_cpu = bench::cpu_seconds();
      for (size_t i = 0; i < block.size(); ++i) {
        const double t =
            static_cast<double>(done + static_cast<int64_t>(i)) / speech::VAD_SAMPLE_RATE;
        const float level = 0.02f + 0.05f * static_cast<float>(0.5 + 0.5 * std::sin(t / 7.0));
        const float burst = std::fmod(t, 30.0) < 5.0
                                ? 0.2f * static_cast<float>(std::sin(2 * M_PI * 220 * t))
                                : 0.0f;
        block[i] = level * noise(rng) + burst;
      }
      generate_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - g).count();
      generate_cpu_s += bench::cpu_seconds() - g_cpu;
      detector.feed(std::span<const float>(block).first(static_cast<size_t>(
          std::min<int64_t>(total - done, static_cast<int64_t>(block.size())))));
    }
    detector.finish();
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
        generate_s;
    const double cpu_s = bench::cpu_seconds() - cpu_start - generate_cpu_s;
    const double audio_s = static_cast<double>(total) / speech::VAD_SAMPLE_RATE;
    int speech_windows = 0;
    for (float p : detector.probabilities()) speech_windows += p >= 0.5f;

    std::printf("audio: %d min, %zu windows (%d at or above 0.5)\n", minutes,
                detector.probabilities().size(), speech_windows);
    std::printf("load: %.3f s, resident after load %.1f MB\n", load_s, after_load_kb / 1024.0);
    std::printf("network: %.2f s wall, %.2f s CPU (%.0fx real time), audio generation excluded\n",
                wall_s, cpu_s, audio_s / wall_s);
    std::printf("load average (other work on the machine skews wall time): %.2f\n", load_average());
    std::printf("peak resident memory: %.1f MB (VmHWM)\n", test::status_kb("VmHWM") / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
