// The same work in the Linux and the Windows build, so that bench/windows_vs_linux.sh can run
// both on one machine and compare (the Windows one under Wine). Portable: only the engine's
// public header and the program's own calls. Each command times its work from inside (so
// Wine's start-up is not counted) and prints one line "<name> <seconds>" (a transcription adds
// the number of 30 s windows it decoded).
//
//   bench_parity model <dir>
//       writes a random whisper-small into <dir> (see bench/random_whisper.h)
//   bench_parity transcribe <model_dir> <samples.f32> [repetitions=1] [threads=0]
//       16 kHz mono float samples through speech::transcribe as the program calls it (int8,
//       automatic threads unless given), with the end of text suppressed and 100 tokens per window, so that
//       random weights decode the same amount per window on both builds (where the next window
//       starts follows the word times, which the builds' rounding may move: compare the time per
//       window); the best repetition counts
//   bench_parity render <source> <start> <end> <center_crop|blur_pad|face_follow> <work_dir>
//       captions for a word every 0.35 s, then one clip through render_clip() with the ffmpeg
//       the program would use (the bundled ffmpeg.exe when run from the Windows bundle)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/render.h"
#include "app/utils/utf8_path.h"
#include "bench/random_whisper.h"
#include "speech/transcribe.h"
#include "speech/whisper.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<float> read_samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_utf8(file));
  std::vector<float> s(static_cast<size_t>(fs::file_size(file) / sizeof(float)));
  in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  return s;
}

int transcribe(const fs::path& model_dir, const fs::path& samples_file, int repetitions, int threads) {
  const std::vector<float> samples = read_samples(samples_file);
  auto model = speech::WhisperModel::load(model_dir, {.device = "cpu", .compute_type = "int8", .threads = threads});
  const speech::TranscribeOptions o = bench::fixed_work_options(*model, threads);
  double best = 1e30;
  int windows = 0;
  for (int r = 0; r < repetitions; ++r) {
    windows = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const speech::Transcript t = speech::transcribe(model, samples, o, [&](const speech::Progress& p) {
      windows = p.windows;
      return true;
    });
    best = std::min(best, seconds_since(t0));
    if (t.segments.empty()) throw std::runtime_error("the transcript is empty");
  }
  std::printf("transcribe %.3f %d\n", best, windows);
  return 0;
}

int render(const fs::path& source, double start, double end, const std::string& mode, const fs::path& work) {
  fs::create_directories(work);
  std::vector<Word> words;
  const char* texts[] = {" This", " is", " a", " damn", " good", " highlight", " right", " here"};
  for (int i = 0; start + 0.35 * (i + 1) <= end; ++i)
    words.push_back({start + 0.35 * i, start + 0.35 * i + 0.3, texts[i % 8]});
  const fs::path ass = build_ass_subtitles(words, start, end, work / "clip.ass");
  const auto t0 = std::chrono::steady_clock::now();
  render_clip(source, start, end, crop_mode_from_text(mode), ass, work / "clip.mp4", work);
  std::printf("render_%s %.3f\n", mode.c_str(), seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  speech::use_short_spin_waits(argv);  // as the program runs the engine
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 2 && a[0] == "model") {
      fs::create_directories(utf8_path(a[1]));
      bench::write_random_whisper_small(utf8_path(a[1]));
      return 0;
    }
    if (a.size() >= 3 && a.size() <= 5 && a[0] == "transcribe")
      return transcribe(utf8_path(a[1]), utf8_path(a[2]), a.size() > 3 ? std::max(1, std::atoi(a[3].c_str())) : 1,
                        a.size() > 4 ? std::atoi(a[4].c_str()) : 0);
    if (a.size() == 6 && a[0] == "render") {
      init_config();  // the bundle's ffmpeg when run from it
      return render(utf8_path(a[1]), std::atof(a[2].c_str()), std::atof(a[3].c_str()), a[4], utf8_path(a[5]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_parity: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_parity model <dir> | transcribe <model_dir> <samples.f32> [repetitions] [threads] |"
               " render <source> <start> <end> <center_crop|blur_pad|face_follow> <work_dir>\n");
  return 2;
}
