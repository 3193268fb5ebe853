#include "app/speech/pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <sndfile.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/platform/file_handle.h"
#include "app/speech/voice_activity.h"
#include "app/utils/sound_file.h"
#include "speech/vad.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr int SAMPLE_RATE = 16000;     // the only rate the en-us acoustic model is trained for
constexpr sf_count_t BLOCK_FRAMES = 4096;  // samples read per call
// Utterances are cut by our own voice-activity decision, one 32 ms window at a time; the
// decoder's own silence removal is off, because with it on the words of an utterance holding
// two sentences were all timed from the second one's start.
constexpr int WINDOW = speech::VAD_WINDOW_SAMPLES;
// This much silence ends an utterance: the pause between two sentences.
constexpr int END_SILENCE_SAMPLES = SAMPLE_RATE * 4 / 10;
// Audio kept before the first speech window, so a soft onset is not cut off.
constexpr int PRE_SPEECH_SAMPLES = SAMPLE_RATE / 4;
// Speech that never pauses (talk over music, say) is still cut into pieces of at most this
// length: the decoder's memory grows with the utterance, and captions want short segments.
constexpr sf_count_t MAX_UTTERANCE_SAMPLES = 30 * SAMPLE_RATE;
// Cepstral mean normalisation starts from the model's stored mean and adapts at each
// utterance's end, so the first few sentences of a recording come out garbled (measured:
// the first of three espeak sentences lost nearly every word). A throw-away pass over the
// opening seconds adapts it to this recording before the pass that counts.
constexpr double WARMUP_SECONDS = 20.0;
// Progress is reported in steps of at least this fraction, so a long file does not flood
// whoever records it.
constexpr double PROGRESS_STEP = 0.01;

// --- the recogniser's log ----------------------------------------------------------------
// sphinxbase logs through one process-wide callback. Its chatter (every setting, model
// statistics) would bury server.log; only the last error is kept, for our own message.
std::mutex sphinx_log_mutex;
std::string sphinx_last_error;  // guarded by sphinx_log_mutex

void on_sphinx_message(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  std::lock_guard lock(sphinx_log_mutex);
  sphinx_last_error = message;
}

void quiet_sphinx_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(on_sphinx_message, nullptr);
    err_set_logfp(nullptr);  // also silences the settings dump printed while loading
  });
}

// " (the recogniser said: ...)" when it logged an error since the last call, else "".
std::string take_sphinx_error() {
  std::lock_guard lock(sphinx_log_mutex);
  std::string out = sphinx_last_error.empty() ? "" : " (" + sphinx_last_error + ")";
  sphinx_last_error.clear();
  return out;
}

// --- reading the WAV in blocks -----------------------------------------------------------
class WavBlocks {
 public:
  explicit WavBlocks(const fs::path& path) : path_(path), sound_(path) {
    if (sound_.info().samplerate != SAMPLE_RATE) {
      throw std::runtime_error("cannot transcribe " + path.string() + ": the audio has " +
                               std::to_string(sound_.info().samplerate) + " Hz; " +
                               std::to_string(SAMPLE_RATE) + " Hz is needed");
    }
    interleaved_.resize(static_cast<size_t>(BLOCK_FRAMES * sound_.info().channels));
    mono_.resize(BLOCK_FRAMES);
  }

  const fs::path& path() const { return path_; }
  sf_count_t total_frames() const { return sound_.info().frames; }

  // The next block of mono samples; empty at the end of the file.
  std::span<const int16_t> next() {
    const sf_count_t n = sf_readf_short(sound_.get(), interleaved_.data(), BLOCK_FRAMES);
    if (n < 0 || sf_error(sound_.get()) != SF_ERR_NO_ERROR) {
      throw std::runtime_error("cannot read " + path_.string() + ": " + sound_.error_text());
    }
    const int channels = sound_.info().channels;
    if (channels == 1) return {interleaved_.data(), static_cast<size_t>(n)};
    for (sf_count_t i = 0; i < n; ++i) {
      int sum = 0;
      for (int c = 0; c < channels; ++c) sum += interleaved_[i * channels + c];
      mono_[i] = static_cast<int16_t>(sum / channels);
    }
    return {mono_.data(), static_cast<size_t>(n)};
  }

  void rewind() {
    if (sf_seek(sound_.get(), 0, SEEK_SET) < 0) {
      throw std::runtime_error("cannot read " + path_.string() + ": " + sound_.error_text());
    }
  }

 private:
  fs::path path_;
  SoundFile sound_;
  std::vector<int16_t> interleaved_;
  std::vector<int16_t> mono_;
};

// --- words -------------------------------------------------------------------------------

// Silence, sentence marks and noises: <s>, </s>, <sil>, [NOISE], [SPEECH], ++BREATH++.
bool is_filler(const std::string& token) {
  return token.empty() || token.front() == '<' || token.front() == '[' ||
         token.rfind("++", 0) == 0;
}

// "the(2)" names the second pronunciation of "the"; the text is "the".
std::string without_alternate_mark(std::string token) {
  if (!token.empty() && token.back() == ')') {
    const size_t open = token.rfind('(');
    if (open != std::string::npos && open > 0 && open + 2 < token.size()) {
      const bool digits = token.find_first_not_of("0123456789", open + 1) == token.size() - 1;
      if (digits) token.erase(open);
    }
  }
  return token;
}

// --- where the speech is -----------------------------------------------------------------

enum class Heard { SPEECH, UNSURE, SILENCE };

// Decides, one 512-sample window at a time, whether the audio holds speech: by the
// voice-activity network when it is there (its thresholds 0.5 and 0.35), otherwise by loudness
// against the recording's own noise floor.
class SpeechWindows {
 public:
  explicit SpeechWindows(std::shared_ptr<const speech::VadModel> vad) {
    if (vad) detector_ = std::make_unique<speech::VoiceActivityDetector>(std::move(vad));
  }

  // Appends a decision for each window that `samples` completes.
  void feed(std::span<const float> samples, std::vector<Heard>& out) {
    if (detector_) {
      detector_->feed(samples);
      take_probabilities(out);
      return;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    size_t at = 0;
    for (; at + WINDOW <= pending_.size(); at += WINDOW) out.push_back(by_loudness(&pending_[at], WINDOW));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  }

  // Decides the last, partial window.
  void finish(std::vector<Heard>& out) {
    if (detector_) {
      detector_->finish();
      take_probabilities(out);
    } else if (!pending_.empty()) {
      out.push_back(by_loudness(pending_.data(), pending_.size()));
      pending_.clear();
    }
  }

 private:
  void take_probabilities(std::vector<Heard>& out) {
    const std::vector<float>& p = detector_->probabilities();
    for (; used_ < p.size(); ++used_) {
      out.push_back(p[used_] >= 0.5f ? Heard::SPEECH : p[used_] < 0.35f ? Heard::SILENCE : Heard::UNSURE);
    }
  }

  Heard by_loudness(const float* x, size_t n) {
    double energy = 0;
    for (size_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
    const double rms = std::sqrt(energy / static_cast<double>(n));
    // The floor follows quiet stretches at once and loud ones only slowly.
    floor_ = rms < floor_ ? rms : floor_ + 0.002 * (rms - floor_);
    if (rms > std::max(4 * floor_, 0.003)) return Heard::SPEECH;
    if (rms > std::max(2 * floor_, 0.0015)) return Heard::UNSURE;
    return Heard::SILENCE;
  }

  std::unique_ptr<speech::VoiceActivityDetector> detector_;
  size_t used_ = 0;
  std::vector<float> pending_;
  double floor_ = 1.0;
};

class PocketsphinxEngine : public SpeechEngine {
 public:
  PocketsphinxEngine(const fs::path& model_dir, std::shared_ptr<const speech::VadModel> vad)
      : vad_(std::move(vad)) {
    quiet_sphinx_log();
    const fs::path hmm = model_dir / "en-us";
    const fs::path lm = model_dir / "en-us.lm.bin";
    const fs::path dict = model_dir / "cmudict-en-us.dict";
    // A missing model file is fatal inside the library (it exits the process), so every
    // file it will open is checked here first.
    for (const fs::path& file : {hmm / "mdef", hmm / "means", hmm / "variances",
                                 hmm / "transition_matrices", hmm / "noisedict", hmm / "feat.params",
                                 lm, dict}) {
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) {
        throw std::runtime_error("cannot load the pocketsphinx model: " + file.string() +
                                 " is missing (install the pocketsphinx-en-us package)");
      }
    }
    take_sphinx_error();
    const std::string hmm_name = platform::narrow_path(hmm), lm_name = platform::narrow_path(lm),
                      dict_name = platform::narrow_path(dict);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm_name.c_str(), "-lm",
                                   lm_name.c_str(), "-dict", dict_name.c_str(), "-remove_silence",
                                   "no", nullptr);
    if (!config) {
      throw std::runtime_error("cannot configure pocketsphinx" + take_sphinx_error());
    }
    decoder_ = ps_init(config);
    frame_rate_ = cmd_ln_int32_r(config, "-frate");
    cmd_ln_free_r(config);  // the decoder holds its own reference
    if (!decoder_) {
      throw std::runtime_error("cannot load the pocketsphinx model in " + model_dir.string() +
                               take_sphinx_error());
    }
  }
  ~PocketsphinxEngine() override { ps_free(decoder_); }

  std::string name() const override { return "pocketsphinx"; }

  Transcript transcribe(const fs::path& wav_path, const ProgressCallback& progress) override {
    // A call that failed half-way (unreadable block, throwing progress callback) left an
    // utterance open; the decoder refuses to start another until it is closed.
    if (utterance_open_) {
      ps_end_utt(decoder_);
      utterance_open_ = false;
    }
    WavBlocks wav(wav_path);
    run_pass(wav, static_cast<sf_count_t>(WARMUP_SECONDS * SAMPLE_RATE), nullptr, {});
    wav.rewind();
    Transcript transcript;
    run_pass(wav, -1, &transcript, progress);
    if (progress) progress(1.0);
    return transcript;
  }

 private:
  void check(int status, const char* what, const fs::path& wav_path) {
    if (status < 0) {
      throw std::runtime_error("cannot transcribe " + wav_path.string() + ": pocketsphinx " + what +
                               " failed" + take_sphinx_error());
    }
  }

  // Feeds the file (at most `limit` frames when that is not negative) through the decoder,
  // one utterance at a time. Segments go to `out` when it is given.
  void run_pass(WavBlocks& wav, sf_count_t limit, Transcript* out, const ProgressCallback& progress) {
    Pass pass(wav.path(), out, static_cast<double>(wav.total_frames()) / SAMPLE_RATE);
    SpeechWindows windows(vad_);
    std::vector<Heard> heard;
    std::vector<float> floats;
    std::vector<int16_t> undecided;  // read, not yet given to a window decision
    const double total = static_cast<double>(wav.total_frames());
    sf_count_t read = 0;
    double reported = 0.0;
    bool more = true;
    while (more) {
      std::span<const int16_t> block = wav.next();
      if (limit >= 0 && read + static_cast<sf_count_t>(block.size()) > limit) {
        block = block.first(static_cast<size_t>(std::max<sf_count_t>(0, limit - read)));
      }
      more = !block.empty();
      read += static_cast<sf_count_t>(block.size());
      floats.resize(block.size());
      for (size_t i = 0; i < block.size(); ++i) floats[i] = static_cast<float>(block[i]) / 32768.0f;
      undecided.insert(undecided.end(), block.begin(), block.end());
      heard.clear();
      if (more) {
        windows.feed(floats, heard);
      } else {
        windows.finish(heard);
      }
      size_t at = 0;
      for (Heard h : heard) {
        const size_t n = std::min<size_t>(WINDOW, undecided.size() - at);
        if (n == 0) break;
        take_window(pass, h, {undecided.data() + at, n});
        at += n;
      }
      undecided.erase(undecided.begin(), undecided.begin() + static_cast<long>(at));
      if (progress && total > 0 && read / total - reported >= PROGRESS_STEP) {
        reported = read / total;
        progress(std::min(reported, 1.0));
      }
    }
    if (pass.in_utterance) finish_utterance(pass);
  }

  struct Pass {
    Pass(const fs::path& p, Transcript* o, double d) : path(p), out(o), duration(d) {}
    const fs::path& path;
    Transcript* out;
    double duration;
    sf_count_t position = 0;          // samples given to take_window so far
    bool in_utterance = false;
    sf_count_t utterance_start = 0;   // sample where the open utterance's audio begins
    sf_count_t silence = 0;           // samples since the speech paused, inside an utterance
    std::vector<int16_t> before;      // the audio just before `position`, outside utterances
  };

  void take_window(Pass& pass, Heard heard, std::span<const int16_t> samples) {
    const auto n = static_cast<sf_count_t>(samples.size());
    if (!pass.in_utterance) {
      if (heard != Heard::SPEECH) {
        pass.before.insert(pass.before.end(), samples.begin(), samples.end());
        if (pass.before.size() > PRE_SPEECH_SAMPLES) {
          pass.before.erase(pass.before.begin(), pass.before.end() - PRE_SPEECH_SAMPLES);
        }
        pass.position += n;
        return;
      }
      // Each utterance is a stream of its own, so its frames count from its first sample.
      check(ps_start_stream(decoder_), "start", pass.path);
      start_utterance(pass.path);
      pass.in_utterance = true;
      pass.utterance_start = pass.position - static_cast<sf_count_t>(pass.before.size());
      pass.silence = 0;
      feed(pass, pass.before);
      pass.before.clear();
    }
    feed(pass, samples);
    pass.position += n;
    if (heard == Heard::SPEECH) {
      pass.silence = 0;
    } else if (heard == Heard::SILENCE || pass.silence > 0) {
      pass.silence += n;
    }
    if (pass.silence >= END_SILENCE_SAMPLES || pass.position - pass.utterance_start >= MAX_UTTERANCE_SAMPLES) {
      finish_utterance(pass);
    }
  }

  void feed(const Pass& pass, std::span<const int16_t> samples) {
    if (samples.empty()) return;
    check(ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE), "decoding", pass.path);
  }

  void start_utterance(const fs::path& path) {
    check(ps_start_utt(decoder_), "start", path);
    utterance_open_ = true;
  }

  void finish_utterance(Pass& pass) {
    pass.in_utterance = false;
    utterance_open_ = false;
    check(ps_end_utt(decoder_), "end of utterance", pass.path);
    if (!pass.out) return;
    const double offset = static_cast<double>(pass.utterance_start) / SAMPLE_RATE;
    const double duration = pass.duration;
    TranscriptSegment segment;
    for (ps_seg_t* it = ps_seg_iter(decoder_); it; it = ps_seg_next(it)) {
      const std::string token = ps_seg_word(it);
      if (is_filler(token)) continue;
      int first = 0, last = 0;
      ps_seg_frames(it, &first, &last);  // inclusive frame numbers, counted over the utterance
      Word word;
      word.start = std::min(offset + static_cast<double>(first) / frame_rate_, duration);
      word.end = std::min(offset + static_cast<double>(last + 1) / frame_rate_, duration);
      word.text = " " + without_alternate_mark(token);
      segment.words.push_back(std::move(word));
    }
    if (segment.words.empty()) return;
    segment.start = segment.words.front().start;
    segment.end = segment.words.back().end;
    for (const Word& w : segment.words) segment.text += w.text;
    pass.out->segments.push_back(std::move(segment));
  }

  std::shared_ptr<const speech::VadModel> vad_;
  ps_decoder_t* decoder_ = nullptr;
  int frame_rate_ = 100;
  bool utterance_open_ = false;
};

}  // namespace

fs::path default_pocketsphinx_model_dir() {
  const fs::path shipped = locations().bundle_dir / "pocketsphinx" / "en-us";
  std::error_code ec;
  if (!locations().bundle_dir.empty() && fs::is_directory(shipped, ec)) return shipped;
  return "/usr/share/pocketsphinx/model/en-us";
}

std::unique_ptr<SpeechEngine> load_pocketsphinx_engine(const fs::path& model_dir) {
  return std::make_unique<PocketsphinxEngine>(model_dir, load_vad_model(VAD_MODEL_PATH()));
}

}  // namespace tarnwick
