// Speech engine benchmark: load time, resident memory, encoder time per 30 s window and decoder
// time per 5-beam step at position 100, for compute types int8 and float32.
//
//   build/bench_whisper [model_dir] [--threads N]
//   build/bench_whisper --transcribe [model_dir] [--threads N] [--minutes M] [--isa native|AVX2]
//                       [--competing N]
//
// Without --threads the engine picks its threads as the program does: --transcribe then runs
// with the automatic team (chosen per window from the machine's load; the teams are printed).
//
// --transcribe times whole transcriptions instead: M minutes (5) of espeak-ng speech, int8,
// beam 5 at temperature 0 only, word timestamps on, the end of text suppressed and 100 tokens
// per window without timestamps (so that every run decodes the same amount whatever random
// weights say); once natively and once under DNNL_MAX_CPU_ISA=AVX2. It prints wall time as a
// multiple of real time, the shares of encoder, decoder, alignment and the rest, and the peak
// resident memory. With --competing N each transcription runs twice, alone and then beside N
// busy processes (started for the run, on the same processors: run the benchmark under
// `taskset -c 0,1` to play a 2-core machine), and the two are printed side by side.
//
// Without a directory it writes a random-weight model with whisper-small's dimensions (float16,
// as the usual download stores it) into a temporary directory and removes it afterwards; a
// directory without a model.bin gets that model written into it and kept for the next run. Each
// compute type runs in its own child process so that memory figures do not mix. Timings are
// medians; the machine's load average is printed beside them because other work on the same
// cores skews them.
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "bench/random_whisper.h"
#include "decoding/transcriber.h"
#include "speech/transcribe.h"
#include "speech/whisper.h"
#include "support/busy_processes.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(key), key) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- one compute type -------------------------------------------------------------------------

void run(const fs::path& dir, const std::string& compute, int threads) {
  const double t0 = now();
  auto model = speech::WhisperModel::load(dir, {.device = "cpu", .compute_type = compute, .threads = threads});
  const double load = now() - t0;
  const long rss_loaded = status_kib("VmRSS:");
  const long peak_loading = status_kib("VmHWM:");
  const auto& d = model->dims();

  // 30 s of a rising tone with noise, through the real feature code.
  std::vector<float> audio(30 * speech::SAMPLE_RATE);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / speech::SAMPLE_RATE;
    audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 20 * t) * t) + 0.02 * bench::uniform());
  }
  const double f0 = now();
  const speech::MelSpectrogram mel = speech::log_mel_spectrogram(audio, d.n_mels, threads);
  const double features = now() - f0;
  std::vector<float> window(static_cast<size_t>(d.n_mels) * d.window_frames());
  mel.copy_window(0, d.window_frames(), d.window_frames(), window);

  speech::WhisperSession session(model, threads);
  session.encode(window);  // first window: creates primitives, touches buffers
  std::vector<double> encodes;
  const double encode_cpu0 = tarnwick::bench::cpu_seconds();
  for (int i = 0; i < 3; ++i) {
    const double e0 = now();
    session.encode(window);
    encodes.push_back(now() - e0);
  }
  const double encode_cpu = (tarnwick::bench::cpu_seconds() - encode_cpu0) / 3;

  const auto& ids = model->vocabulary().ids();
  session.start(1);
  const std::vector<int32_t> prompt = {ids.sot, ids.sot + 1, ids.transcribe, ids.timestamp_begin};
  const double p0 = now();
  session.step(prompt);
  const double prompt_time = now() - p0;
  const std::vector<int> expand = {0, 0, 0, 0, 0};
  session.reorder(expand);
  std::vector<int32_t> tokens = {100, 200, 300, 400, 500};
  while (session.length() < 100) {
    for (auto& t : tokens) t = (t * 7 + 13) % 50000;
    session.step(tokens);
  }
  std::vector<double> steps, reorders;
  const double step_cpu0 = tarnwick::bench::cpu_seconds();
  const std::vector<int> shuffle = {0, 0, 1, 3, 2};  // a typical beam update: two beams continue one parent
  for (int i = 0; i < 21; ++i) {
    for (auto& t : tokens) t = (t * 7 + 13) % 50000;
    const double s0 = now();
    session.step(tokens);
    const double s1 = now();
    session.reorder(shuffle);
    reorders.push_back(now() - s1);
    steps.push_back(s1 - s0);
  }
  const double step_cpu = (tarnwick::bench::cpu_seconds() - step_cpu0) / 21;
  std::printf(
      "%-7s load %.2f s | RSS after load %ld MiB (peak while loading %ld), peak overall %ld MiB | "
      "features of 30 s %.0f ms | encoder %.0f ms per window (CPU %.0f ms) | prompt (4 tokens) %.1f ms | "
      "5-beam step at position 100 %.1f ms (+ reorder %.2f ms; CPU %.1f ms)\n",
      compute.c_str(), load, rss_loaded / 1024, peak_loading / 1024, status_kib("VmHWM:") / 1024, features * 1e3,
      median(encodes) * 1e3, encode_cpu * 1e3, prompt_time * 1e3, median(steps) * 1e3, median(reorders) * 1e3,
      step_cpu * 1e3);
}

// ---- whole transcriptions ----------------------------------------------------------------------

// Times what the decoding layer asks of the network.
class TimedSource final : public speech::decoding::TokenSource {
 public:
  explicit TimedSource(speech::decoding::TokenSource& inner) : inner_(inner) {}
  double encoder = 0, decoder = 0, alignment = 0;
  double alignment_started = -1;  // a word-alignment pass ran; its DTW follows until the window ends

  int vocab_size() const override { return inner_.vocab_size(); }
  int audio_positions() const override { return inner_.audio_positions(); }
  void encode(std::span<const float> w) override { timed(encoder, [&] { inner_.encode(w); }); }
  void start(int b) override { timed(decoder, [&] { inner_.start(b); }); }
  std::span<const float> step(std::span<const int32_t> t, int at, std::span<const float>* out) override {
    std::span<const float> r;
    timed(decoder, [&] { r = inner_.step(t, at, out); });
    return r;
  }
  void reorder(std::span<const int> p) override { timed(decoder, [&] { inner_.reorder(p); }); }
  void truncate(int n) override { timed(decoder, [&] { inner_.truncate(n); }); }
  int length() const override { return inner_.length(); }
  Pass full_pass(std::span<const int32_t> t, std::span<const std::pair<int, int>> h) override {
    alignment_started = now();
    return inner_.full_pass(t, h);
  }
  void window_done() {
    if (alignment_started >= 0) alignment += now() - alignment_started;
    alignment_started = -1;
  }

 private:
  template <typename F>
  void timed(double& into, F f) {
    const double t0 = now();
    f();
    into += now() - t0;
  }
  speech::decoding::TokenSource& inner_;
};

std::vector<float> speech_samples(double seconds) {
  test::TempDir tmp;
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "Good evening and welcome back to the show. Tonight we talk about rivers, bridges and the "
            "people who build them, about the weather that ruins their plans, and about the small "
            "surprises that make a long day worth it. Stay with us, because the best part is still to come. ";
  const fs::path wav = tmp.path() / "speech.wav";
  if (test::run_command({"espeak-ng", "-v", "en-us", "-s", "160", "-w", wav.string(), text}) != 0)
    throw std::runtime_error("espeak-ng failed");
  const fs::path raw = tmp.path() / "speech.f32";
  if (test::run_command({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", wav.string(), "-t",
                         std::to_string(seconds), "-ac", "1", "-ar", "16000", "-f", "f32le", raw.string()}) != 0)
    throw std::runtime_error("ffmpeg failed");
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> s(static_cast<size_t>(fs::file_size(raw) / sizeof(float)));
  in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  return s;
}

// Returns the wall time.
double run_transcription(const fs::path& dir, const std::vector<float>& samples, int threads, const char* isa,
                         const char* label) {
  if (isa != nullptr) setenv("DNNL_MAX_CPU_ISA", isa, 1);
  auto model = speech::WhisperModel::load(dir, {.device = "cpu", .compute_type = "int8", .threads = threads});
  const speech::TranscribeOptions o = bench::fixed_work_options(*model, threads);
  const speech::decoding::ModelFacts facts{model->vocabulary(), model->config(), model->dims().n_text_ctx,
                                           model->dims().window_frames(), model->dims().n_mels};
  speech::decoding::SessionSource session(model, threads);
  TimedSource timed(session);
  const double cpu0 = tarnwick::bench::cpu_seconds();
  const double t0 = now();
  const speech::MelSpectrogram mel = speech::log_mel_spectrogram(samples, model->dims().n_mels, threads);
  size_t tokens = 0;
  std::string teams;
  const speech::Transcript t = speech::decoding::run_transcription(timed, facts, mel, o, [&](const speech::Progress& p) {
    timed.window_done();
    teams += (teams.empty() ? "" : ",") + std::to_string(session.session().threads());
    for (const auto& s : p.new_segments) tokens += s.tokens.size();
    return true;
  });
  const double wall = now() - t0;
  const double cpu = tarnwick::bench::cpu_seconds() - cpu0;
  const double audio = static_cast<double>(samples.size()) / speech::SAMPLE_RATE;
  const double rest = wall - timed.encoder - timed.decoder - timed.alignment;
  std::printf(
      "%-7s %-12s %.0f s of audio in %.1f s: %.1fx real time (CPU %.1f s) | encoder %.0f%% decoder %.0f%% alignment "
      "%.0f%% rest %.0f%% | %zu segments, %zu tokens | peak RSS %ld MiB (%.0f MB) | threads per window %s\n",
      isa ? isa : "native", label, audio, wall, audio / wall, cpu, 100 * timed.encoder / wall, 100 * timed.decoder / wall,
      100 * timed.alignment / wall, 100 * rest / wall, t.segments.size(), tokens, status_kib("VmHWM:") / 1024,
      static_cast<double>(status_kib("VmHWM:")) * 1024 / 1e6, teams.c_str());
  return wall;
}

// Runs `measure` in a child process of its own, so that its memory figures do not mix with
// another run's; a failure is printed under `name`. Returns what `measure` returned (NaN when it
// failed).
double in_child(const char* name, const std::function<double()>& measure) {
  auto* result = static_cast<double*>(
      mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *result = NAN;
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      *result = measure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name, e.what());
      code = 1;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) std::fprintf(stderr, "%s: killed by signal %d\n", name, WTERMSIG(status));
  const double out = *result;
  munmap(result, sizeof(double));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  speech::use_short_spin_waits(argv);  // as the program runs the engine
  int threads = 0;  // as the program picks them: one per usable processor, at most 4
  double minutes = 5;
  bool transcribe = false;
  int competing = 0;
  std::string only_isa;  // "native" or "AVX2": one of the two transcription runs
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--minutes" && i + 1 < argc)
      minutes = std::atof(argv[++i]);
    else if (std::string(argv[i]) == "--competing" && i + 1 < argc)
      competing = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--transcribe")
      transcribe = true;
    else if (std::string(argv[i]) == "--isa" && i + 1 < argc)
      only_isa = argv[++i];
    else
      dir = argv[i];
  }
  std::unique_ptr<test::TempDir> temp;
  if (dir.empty()) {
    temp = std::make_unique<test::TempDir>();
    dir = temp->path();
  }
  if (!fs::exists(dir / "model.bin")) {  // a directory without a model gets the random one, and keeps it
    fs::create_directories(dir);
    const double w0 = now();
    bench::write_random_whisper_small(dir);
    std::printf("wrote a random whisper-small (float16, %.0f MB) in %.1f s\n",
                static_cast<double>(fs::file_size(dir / "model.bin")) / 1e6, now() - w0);
  }
  const int requested = threads;  // 0: automatic
  if (threads <= 0) threads = speech::default_threads();
  std::printf("model %s, %d threads%s, %d usable processors, load average %s\n", dir.c_str(), threads,
              transcribe && requested <= 0 ? " at most (automatic)" : "", usable_processors(),
              load_average().c_str());
  std::fflush(stdout);
  if (transcribe) {
    const std::vector<float> samples = speech_samples(minutes * 60);
    for (const char* isa : {static_cast<const char*>(nullptr), "AVX2"}) {
      if (!only_isa.empty() && only_isa != (isa ? isa : "native")) continue;
      const char* name = isa ? isa : "native";
      const double idle = in_child(name, [&] { return run_transcription(dir, samples, requested, isa, "idle"); });
      if (competing <= 0) continue;
      char label[32];
      std::snprintf(label, sizeof label, "%d competing", competing);
      test::BusyProcesses busy(competing);
      const double loaded = in_child(name, [&] { return run_transcription(dir, samples, requested, isa, label); });
      busy.stop();
      std::printf("%-7s beside %d busy processes: %.2fx the idle wall time (%.1f s against %.1f s)\n", name,
                  competing, loaded / idle, loaded, idle);
      std::fflush(stdout);
    }
    std::printf("load average afterwards %s\n", load_average().c_str());
    return 0;
  }
  for (const char* compute : {"int8", "float32"}) {
    in_child(compute, [&] {
      run(dir, compute, threads);
      return 0.0;
    });
  }
  std::printf("load average afterwards %s\n", load_average().c_str());
  return 0;
}
