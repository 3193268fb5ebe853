// The pocketsphinx engine on five minutes of synthesised speech: wall time as a multiple of
// real time, CPU time, and the process's peak memory.
//   build/bench_pocketsphinx [seconds]     (default 300)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/speech/pocketsphinx_engine.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "bench/cpu_time.h"
#include "support/test_support.h"

namespace {

const char* const SENTENCES[] = {
    "We are going to the store to buy some food for the weekend.",
    "The weather is very nice today, so let us walk along the river.",
    "I would like a cup of coffee please, with a little milk.",
    "The children play in the park near the old church every afternoon.",
    "Nobody expected the meeting to last for more than an hour.",
    "She told me that the train would leave at half past seven.",
    "Our team finished the project two weeks before the deadline.",
    "If you open the window, the room will get cold very quickly.",
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  test::TempDir dir;

  // About 150 words a minute with short pauses between sentences, as in a talk; the text
  // is repeated until it covers the requested length, then cut to it exactly.
  std::string ssml = "<speak>";
  for (int words = 0; words < seconds * 3.0;) {
    for (const char* s : SENTENCES) {
      ssml += std::string(s) + " <break time=\"700ms\"/> ";
      words += 12;
    }
  }
  ssml += "</speak>";
  const auto raw = dir / "raw.wav";
  const auto wav = dir / "speech.wav";
  run({"espeak-ng", "-m", "-v", "en-us+f2", "-s", "150", "-w", raw.string(), ssml});
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.string(), "-af", "apad", "-t",
       std::to_string(seconds), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()});
  const double audio = get_duration_seconds(wav);

  auto t0 = std::chrono::steady_clock::now();
  auto engine = load_pocketsphinx_engine(default_pocketsphinx_model_dir());
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const double cpu0 = bench::cpu_seconds();
  t0 = std::chrono::steady_clock::now();
  const Transcript t = engine->transcribe(wav, {});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::cpu_seconds() - cpu0;

  size_t words = 0;
  for (const auto& s : t.segments) words += s.words.size();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("audio             %.1f s of synthesised speech\n", audio);
  std::printf("model load        %.2f s\n", load);
  std::printf("transcribe wall   %.1f s = %.3f x real time\n", wall, wall / audio);
  std::printf("transcribe cpu    %.1f s = %.3f x real time\n", cpu, cpu / audio);
  std::printf("segments / words  %zu / %zu\n", t.segments.size(), words);
  std::printf("peak RSS          %.1f MB\n", u.ru_maxrss / 1024.0);
  return 0;
}
