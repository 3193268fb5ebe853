// Word error rate and word timing of the pocketsphinx engine on real recorded speech: the
// studio prompts of asterisk-core-sounds-en-g722, stitched into one recording with pauses that
// alternate between short ones (inside one utterance) and long ones, against the texts the
// package lists.
//   build/bench_speech_wer [--prompts N] [--pauses 0.3,1.5] [--keep file.wav] [--show]
// N (all by default) takes every k-th prompt so that a short run still covers the whole list.
// --show prints each sentence's place beside the words heard there.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/speech/pocketsphinx_engine.h"
#include "bench/cpu_time.h"
#include "support/recorded_speech.h"
#include "support/test_support.h"

namespace {

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  size_t wanted = 0;
  std::vector<double> pauses = {0.3, 1.5};
  std::string keep;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prompts" && i + 1 < argc) {
      wanted = static_cast<size_t>(std::atol(argv[++i]));
    } else if (a == "--pauses" && i + 1 < argc) {
      pauses.clear();
      std::istringstream in(argv[++i]);
      for (std::string p; std::getline(in, p, ',');) pauses.push_back(std::atof(p.c_str()));
    } else if (a == "--show") {
      show = true;
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--prompts N] [--pauses 0.3,1.5] [--keep file.wav] [--show]\n", argv[0]);
      return 2;
    }
  }
  const std::vector<test::RecordedPrompt> all = test::recorded_prompts();
  if (all.empty()) {
    std::fprintf(stderr, "no recorded prompts: install asterisk-core-sounds-en-g722 and asterisk-core-sounds-en\n");
    return 1;
  }
  std::vector<test::RecordedPrompt> prompts;
  const size_t step = wanted > 0 && wanted < all.size() ? all.size() / wanted : 1;
  for (size_t i = 0; i < all.size() && (wanted == 0 || prompts.size() < wanted); i += step) prompts.push_back(all[i]);

  const test::StitchedRecording rec = test::stitch_prompts(prompts, pauses);
  test::TempDir dir;
  const std::filesystem::path wav = keep.empty() ? dir.path() / "recorded.wav" : std::filesystem::path(keep);
  test::write_wav16k(wav, rec.samples);

  auto engine = load_pocketsphinx_engine(default_pocketsphinx_model_dir());
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = bench::cpu_seconds();
  const Transcript t = engine->transcribe(wav, {});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::cpu_seconds() - c0;
  const test::RecordedScore score = test::score_transcript(rec, t);
  std::printf("%zu prompts, %.0f s of recorded speech, transcribed in %.1f s (%.1fx real time, CPU %.1f s)\n",
              prompts.size(), rec.seconds(), wall, rec.seconds() / wall, cpu);
  if (show) {
    for (const test::StitchedSentence& s : rec.sentences) {
      std::printf("%7.2f-%7.2f %s\n               ", s.start, s.end, s.text.c_str());
      for (const TranscriptSegment& seg : t.segments)
        for (const Word& w : seg.words)
          if (w.end > s.start - 0.5 && w.start < s.end + 0.5) std::printf("%s [%.2f-%.2f]", w.text.c_str(), w.start, w.end);
      std::printf("\n");
    }
  }
  std::printf("%s\n", score.report().c_str());
  return 0;
}
