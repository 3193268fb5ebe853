// Voice activity: the Silero VAD v6 network (16 kHz branch) run on the CPU, and the chunking
// that lets Whisper see only speech: detect speech -> concatenate it -> transcribe -> map the
// transcript's times back to the recording.
//
//   auto model = speech::VadModel::load("assets/silero_vad_v6.onnx");
//   std::vector<float> probs = speech::speech_probabilities(model, samples);
//   auto chunks = speech::speech_chunks(probs, samples.size());
//   std::vector<float> speech_only = speech::collect_chunks(samples, chunks);
//   ... transcribe speech_only ...
//   speech::SpeechTimeMap map(chunks);
//   auto [start, end] = map.original_word(word.start, word.end);
//
// Threads: a loaded VadModel is immutable and may be shared. A VoiceActivityDetector holds one
// stream's state and is used by one thread at a time; it computes on the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwick::speech {

inline constexpr int VAD_SAMPLE_RATE = 16000;
inline constexpr int VAD_WINDOW_SAMPLES = 512;  // one probability per 32 ms
inline constexpr int VAD_CONTEXT_SAMPLES = 64;  // the previous window's tail, seen again

// A network file that cannot be used: unreadable, not ONNX, or not the expected network. The
// message names the file and what is missing or wrong.
class VadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The weights of the network's 16 kHz branch, read from the ONNX file. Immutable.
class VadModel {
 public:
  struct Weights;

  // Throws VadError naming `onnx_file` when it cannot be opened or parsed, has no 16 kHz branch
  // or lacks a weight of the expected shape.
  static std::shared_ptr<const VadModel> load(const std::filesystem::path& onnx_file);

  explicit VadModel(std::unique_ptr<Weights> weights);
  ~VadModel();
  VadModel(const VadModel&) = delete;
  VadModel& operator=(const VadModel&) = delete;

  const Weights& weights() const { return *weights_; }

 private:
  std::unique_ptr<Weights> weights_;
};

// Runs the network over a stream of 16 kHz mono samples fed in pieces of any size: windows of
// 512 samples, each preceded by the previous window's last 64 samples (zeros for the first),
// the recurrent state carried from window to window. Memory stays bounded by one batch of
// windows whatever the stream's length.
class VoiceActivityDetector {
 public:
  explicit VoiceActivityDetector(std::shared_ptr<const VadModel> model);
  ~VoiceActivityDetector();
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  void feed(std::span<const float> samples);

  // Pads the stream with zeros up to the next multiple of 512 samples (a whole window of zeros
  // when it is already a multiple, as the reference pipeline does) and runs what is left.
  // Feeding after finish() throws std::logic_error.
  void finish();

  // One speech probability in [0, 1] per window computed so far.
  const std::vector<float>& probabilities() const { return probabilities_; }
  int64_t samples_fed() const { return samples_fed_; }

 private:
  void run_windows(const float* windows, int64_t count);

  struct State;
  std::shared_ptr<const VadModel> model_;
  std::unique_ptr<State> state_;
  std::vector<float> pending_;
  std::vector<float> probabilities_;
  int64_t samples_fed_ = 0;
  bool finished_ = false;
};

// feed(samples) then finish() on a fresh detector.
std::vector<float> speech_probabilities(std::shared_ptr<const VadModel> model,
                                        std::span<const float> samples);

// ---- chunking (sample positions at 16 kHz) -----------------------------------------------------

struct VadOptions {
  float threshold = 0.5f;              // a window at or above this starts or continues speech
  float neg_threshold = 0.35f;         // a window below this, during speech, may end it
  int min_speech_duration_ms = 0;      // shorter chunks are dropped
  int min_silence_duration_ms = 2000;  // silence that ends a chunk
  int speech_pad_ms = 400;             // kept on each side of a chunk
};

// Samples [start, end) of the original recording.
struct SpeechChunk {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const SpeechChunk&) const = default;
};

// The speech chunks of a recording of `total_samples` samples whose window probabilities are
// `probabilities` (window i starts at sample 512·i). Chunks are in order, padded, clamped to
// [0, total_samples] and never overlap. No speech gives no chunks.
std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, int64_t total_samples,
                                       const VadOptions& options = {});

// The chunks' samples, one after the other without gaps. Chunks must lie inside `samples`.
std::vector<float> collect_chunks(std::span<const float> samples,
                                  std::span<const SpeechChunk> chunks);

// Maps times (seconds) in the concatenated speech back to the original recording. Results are
// rounded to 0.01 s. With no chunks a time maps to itself.
class SpeechTimeMap {
 public:
  explicit SpeechTimeMap(std::span<const SpeechChunk> chunks);

  // The chunk that holds `seconds` of the concatenated speech; a time past the last chunk
  // belongs to the last. With `is_end`, a time exactly on a chunk's end belongs to that chunk
  // rather than the next one.
  size_t chunk_index(double seconds, bool is_end = false) const;

  double original_time(double seconds, bool is_end = false) const;
  double original_time_in_chunk(double seconds, size_t chunk_index) const;

  // A word's start and end, both mapped through the chunk holding its midpoint, so a word is
  // never split across a removed silence.
  std::pair<double, double> original_word(double start, double end) const;

  // A segment with no words: its start on its own, its end with `is_end`.
  std::pair<double, double> original_segment(double start, double end) const;

 private:
  std::vector<int64_t> chunk_end_sample_;
  std::vector<double> silence_before_seconds_;
};

}  // namespace tarnwick::speech
