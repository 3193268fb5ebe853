// The Whisper speech engine: reads a CTranslate2-converted Whisper model directory
// (model.bin, config.json, vocabulary.json or vocabulary.txt) and runs its encoder and decoder
// on the CPU. Decoding policy (beam search, timestamp rules, word alignment) is built on top of
// this header (speech/transcribe.h); nothing here chooses tokens.
//
//   auto model = speech::WhisperModel::load("models/small");          // cpu, int8
//   speech::MelSpectrogram mel = speech::log_mel_spectrogram(samples, model->dims().n_mels);
//   std::vector<float> window(model->dims().n_mels * model->dims().window_frames());
//   mel.copy_window(0, 3000, model->dims().window_frames(), window);
//   speech::WhisperSession session(model);
//   session.encode(window);
//   session.start(1);
//   const auto& v = model->vocabulary();
//   std::vector<int32_t> prompt = {v.ids().sot, *v.language("en"), v.ids().transcribe};
//   speech::StepResult r = session.step(prompt);   // r.logits: next-token scores
//
// Threads: a loaded WhisperModel is immutable and may be shared by any number of threads and
// sessions. A WhisperSession holds the buffers of one run and is used by one thread at a time.
// Each session computes on its own OpenMP team of `threads` threads. With 0 (automatic) the team
// is chosen again for each window: one thread per processor that other programs leave free
// (at most default_threads()), so that a busy machine slows a transcription by its fair share
// instead of stalling it at every barrier. Results do not depend on the team size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::speech {

// A model directory that cannot be used: a missing or malformed file, an unsupported format
// version or variant, or an option this engine does not offer. The message names the file
// and, where one is at fault, the variable.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- audio features ---------------------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 16000;  // samples per second the features expect
inline constexpr int HOP_SAMPLES = 160;    // one mel frame every 10 ms
inline constexpr int FFT_SAMPLES = 400;    // 25 ms analysis window

// A log-mel spectrogram, row-major [n_mels][n_frames], scaled as the model expects.
struct MelSpectrogram {
  int n_mels = 0;
  int64_t n_frames = 0;
  std::vector<float> data;

  // Frames that hold audio; the last computed frame only covers the padding.
  int64_t content_frames() const { return n_frames > 0 ? n_frames - 1 : 0; }

  // Writes frames [seek, seek + length) into `out` as [n_mels][window_frames], filling frames
  // past the end of the spectrogram or of `length` with 0.0 (the model's padding value).
  // Throws std::invalid_argument when out.size() != n_mels * window_frames or seek < 0.
  void copy_window(int64_t seek, int64_t length, int window_frames, std::span<float> out) const;
};

// Features of 16 kHz mono samples: 400-point periodic-Hann STFT every 160 samples after 160
// trailing zeros, Slaney mel bands (n_mels 80 or 128), log10, floored at 8 below the maximum
// over the whole input, then (x + 4) / 4. The result has samples.size() / 160 + 1 frames.
// `threads` as for WhisperSession (0: as many as the load of the moment leaves free).
// Throws std::invalid_argument for n_mels outside 1..400.
MelSpectrogram log_mel_spectrogram(std::span<const float> samples, int n_mels, int threads = 0);

// The engine's OpenMP threads meet at a barrier after every parallel step, and libgomp lets a
// thread that arrives first spin for about 3 ms before it sleeps: on a busy machine that
// burns the processor the late thread is waiting for. libgomp reads how long to spin only when
// it loads, before main() runs, so a program that transcribes calls this first thing in main():
// unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set, it runs the program again from the start
// (same process id and arguments) with a short spin (GOMP_SPINCOUNT=SPIN_WAIT). Returns when it
// did not (already set, or the relaunch failed): nothing else changes then.
inline constexpr const char* SPIN_WAIT = "10000";
void use_short_spin_waits(char** argv);

// What a thread count of 0 means everywhere in the engine: one thread per processor this
// process may run on (its affinity mask, not the machine), at most 4.
int default_threads();

// ---- the model --------------------------------------------------------------------------------

struct LoadOptions {
  std::string device = "cpu";  // only "cpu"
  // "int8" (also "int8_float16", "int8_bfloat16", "auto"): matrix weights int8 with one scale
  // per output row, activations quantised per row on the fly, everything else float32, except
  // that on processors with bfloat16 in hardware (AVX-512 BF16, AMX) the encoder's attention
  // products take bfloat16 factors (float sums): most of the encoder's time otherwise.
  // "int8_float32": the same, with float32 attention everywhere. "float32" (also "float16",
  // "bfloat16"; the CPU computes those in float32): all float32. "default": int8 when the file
  // stores int8 weights, else float32.
  std::string compute_type = "int8";
  int threads = 0;  // threads used while loading; 0: one per core, at most 4
};

struct ModelDims {
  int n_mels = 0;
  int n_audio_ctx = 0;  // encoder positions; one window is 2 * n_audio_ctx mel frames
  int n_audio_state = 0;
  int n_audio_head = 0;
  int n_audio_layer = 0;
  int n_text_ctx = 0;  // decoder positions: the longest token sequence a session can hold
  int n_text_state = 0;
  int n_text_head = 0;
  int n_text_layer = 0;
  int n_vocab = 0;

  int window_frames() const { return 2 * n_audio_ctx; }
};

// The four members of config.json. Absent keys get the documented fallbacks.
struct ModelConfig {
  // (decoder layer, head) pairs whose cross-attention follows word timing; every head of the
  // last half of the decoder layers when the file does not name them.
  std::vector<std::pair<int, int>> alignment_heads;
  std::vector<int> lang_ids;            // language token ids; from the vocabulary when absent
  std::vector<int> suppress_ids;        // tokens suppressed when the caller asks for the defaults
  std::vector<int> suppress_ids_begin;  // tokens suppressed at the first sampled step
};

// Token ids with a fixed role. Every id is < the vocabulary size.
struct TokenIds {
  int eot = 0;  // <|endoftext|>, also the end of a sequence
  int sot = 0;  // <|startoftranscript|>
  int translate = 0;
  int transcribe = 0;
  int sot_lm = 0;
  int sot_prev = 0;
  int no_speech = 0;  // <|nospeech|>, or <|nocaptions|> in older vocabularies
  int no_timestamps = 0;
  int timestamp_begin = 0;  // <|0.00|>; timestamps run to the last id, 0.02 s apart
  int timestamp_end = 0;
};

class Vocabulary {
 public:
  // Builds the vocabulary from tokens in id order; `origin` names the file in messages.
  // Appends <|endoftext|> when missing. Throws ModelError when a special token is absent.
  Vocabulary(std::vector<std::string> tokens, const std::string& origin);

  int size() const { return static_cast<int>(tokens_.size()); }
  const TokenIds& ids() const { return ids_; }
  // Multilingual models carry the empty-string token (and language tokens besides English).
  bool multilingual() const { return multilingual_; }

  // The token as the vocabulary writes it (byte-level BPE, or <|...|> for special tokens).
  // Throws std::out_of_range for an id outside the vocabulary.
  const std::string& token(int id) const;
  std::optional<int> find(std::string_view token) const;

  // Language tokens: (code, id) in vocabulary order, "en" for <|en|>.
  const std::vector<std::pair<std::string, int>>& languages() const { return languages_; }
  std::optional<int> language(std::string_view code) const;

  bool is_timestamp(int id) const { return id >= ids_.timestamp_begin && id <= ids_.timestamp_end; }
  // Seconds of a timestamp token relative to its window start.
  double timestamp_seconds(int id) const { return (id - ids_.timestamp_begin) * 0.02; }

  // The bytes a text token (id < eot) stands for, undoing the byte-to-character map of
  // byte-level BPE. A token may hold part of a UTF-8 character. Empty for special tokens.
  std::string token_bytes(int id) const;

  // UTF-8 text of the text tokens among `ids` (special and timestamp tokens are skipped).
  // Byte sequences that are not valid UTF-8 become U+FFFD, so the result is always valid.
  std::string decode(std::span<const int32_t> ids) const;

 private:
  std::vector<std::string> tokens_;
  std::vector<std::string> bytes_;  // token_bytes() of every text token
  TokenIds ids_;
  bool multilingual_ = false;
  std::vector<std::pair<std::string, int>> languages_;
};

class WhisperModel {
 public:
  // Loads the model directory. The file is memory-mapped and converted one variable at a time,
  // so loading never holds two full copies of the weights.
  // Throws ModelError: missing files, unknown binary version (1 to 6 are read), a spec other
  // than Whisper, truncated data, sizes or shapes that disagree, missing variables,
  // unsupported device or compute type.
  static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& dir,
                                                  const LoadOptions& options = {});

  ~WhisperModel();
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  const ModelDims& dims() const;
  const Vocabulary& vocabulary() const;
  const ModelConfig& config() const;
  const std::string& compute_type() const;  // "int8" or "float32", as resolved
  int binary_version() const;

 private:
  struct Impl;
  friend class WhisperSession;
  explicit WhisperModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- running it -------------------------------------------------------------------------------

struct StepOptions {
  // Logits for every new position instead of only the last one of each sequence.
  bool all_positions = false;
  // (decoder layer, head) pairs whose cross-attention scores the step keeps.
  std::span<const std::pair<int, int>> attention_heads = {};
  // Also the logits at this position among each sequence's new tokens (0-based; -1: none),
  // returned in StepResult::logits_at: the no-speech score at <|startoftranscript|> inside a
  // prompt without computing logits for every prompt position. Must be < the tokens per
  // sequence; ignored with all_positions, which returns every position anyway.
  int logits_at = -1;
};

// Views into the session's buffers, valid until the next call on the session.
struct StepResult {
  // [batch][positions][n_vocab] row-major.
  std::span<const float> logits;
  int positions = 0;  // 1, or the tokens per sequence with all_positions
  // [attention_heads][batch][tokens per sequence][n_audio_ctx]: cross-attention scores before
  // the softmax (q·kᵀ/√d_head) of the requested heads, in the order requested.
  std::span<const float> attention;
  // [batch][n_vocab] at StepOptions::logits_at; empty when not asked for.
  std::span<const float> logits_at;
};

class WhisperSession {
 public:
  // threads: 0 = automatic, chosen at each encode() (see above); more: exactly that many.
  explicit WhisperSession(std::shared_ptr<const WhisperModel> model, int threads = 0);
  ~WhisperSession();
  WhisperSession(const WhisperSession&) = delete;
  WhisperSession& operator=(const WhisperSession&) = delete;

  void set_threads(int threads);
  // The team of the current window (before the first encode(), the largest it may be).
  int threads() const;
  const WhisperModel& model() const;

  // Runs the encoder on one window, [n_mels][window_frames] row-major, and computes every
  // decoder layer's cross-attention keys and values from its output. Ends any sequences.
  // Throws std::invalid_argument when the size is wrong.
  void encode(std::span<const float> window);

  // Starts `batch` empty sequences on the encoded window.
  // Throws std::logic_error before encode(), std::invalid_argument for batch < 1.
  void start(int batch);

  // Appends tokens.size() / batch() tokens to every sequence (sequence b takes the b-th run of
  // them) and returns the next-token logits. Steps allocate nothing once buffers have grown to
  // the batch and token count in use.
  // Throws std::invalid_argument when the tokens do not divide evenly among the sequences, an
  // id is outside the vocabulary, a head is out of range, or the sequences would exceed
  // n_text_ctx; std::logic_error before start().
  StepResult step(std::span<const int32_t> tokens, const StepOptions& options = {});

  // Rebuilds the batch from the current one: new sequence i continues old sequence
  // parents[i]. parents may be longer or shorter than the batch (beams growing from one
  // prompt, or finishing). Prefixes are shared, not copied.
  // Throws std::invalid_argument for an empty list or an index out of range.
  void reorder(std::span<const int> parents);

  // Shortens every sequence to its first `length` tokens, keeping the batch: a decode that
  // starts again from a shared prompt (another temperature, another beam width) reuses the
  // prompt's keys and values instead of running it again. Costs at most one block copy per
  // sequence; allocates nothing once the cache has grown.
  // Throws std::invalid_argument for length < 0 or > length(); std::logic_error before start().
  void truncate(int length);

  int batch() const;
  int length() const;  // tokens in every sequence

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::speech
