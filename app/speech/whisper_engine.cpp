/*
 * Turns a WAV file into the application's transcript: samples are read and mixed to mono, silence
 * is dropped, and the speech library's segments and words are copied into the application's own
 * types. load_whisper_engine loads the model and the voice-activity network once, and the engine
 * object holds both for its later transcribe calls. Times inside transcribe_samples count from the
 * start of the joined speech; they fit the recording only after transcribe_speech_only has mapped
 * them.
 */
#include "app/speech/whisper_engine.h"

#include <sndfile.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/config.h"
#include "app/speech/voice_activity.h"
#include "app/utils/sound_file.h"
#include "speech/transcribe.h"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// The whole recording as 16 kHz mono floats (the audio step writes exactly that).
std::vector<float> read_samples(const fs::path& path) {
  const SoundFile sound(path);
  const SF_INFO& info = sound.info();
  SNDFILE* const file = sound.get();
  // Nothing here resamples, so another rate is refused rather than recognised at the wrong speed.
  // The channel count is free, because the loop below mixes down.
  if (info.samplerate != speech::SAMPLE_RATE)
    throw std::runtime_error(path.string() + " is sampled at " + std::to_string(info.samplerate) +
                             " Hz; the Whisper engine needs 16000 Hz");
  // libsndfile counts frames here, not single values: 10 stereo frames need room for 20 floats.
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
    throw std::runtime_error("cannot read " + path.string() + ": " + sound.error_text());
  // Sized by the frames really read, so a file shorter than its header claims does not end in
  // invented zeros.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    float sum = 0;
    // Channel c of frame i sits at i * channels + c; stereo frame 3 is the average of elements 6
    // and 7.
    for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(i) * info.channels + c];
    mono[i] = sum / static_cast<float>(info.channels);
  }
  return mono;
}

class WhisperEngine : public SpeechEngine {
 public:
  WhisperEngine(std::shared_ptr<const speech::WhisperModel> model,
                std::shared_ptr<const speech::VadModel> vad, int threads)
      : model_(std::move(model)), vad_(std::move(vad)), threads_(threads) {}

  std::string name() const override { return "whisper"; }

  Transcript transcribe(const fs::path& wav_path, const ProgressCallback& progress) override {
    const std::vector<float> samples = read_samples(wav_path);
    // Whisper sees only the speech: long silences invite invented text, and cost windows.
    Transcript out = transcribe_speech_only(samples, vad_, [&](std::span<const float> speech_samples) {
      return transcribe_samples(speech_samples, progress);
    });
    // Without speech the recogniser is not called and reports nothing, so completion is announced
    // here.
    if (progress) progress(1.0);
    return out;
  }

 private:
  Transcript transcribe_samples(std::span<const float> samples, const ProgressCallback& progress) {
    speech::TranscribeOptions options;
    options.threads = threads_;
    const speech::Transcript t = speech::transcribe(model_, samples, options, [&](const speech::Progress& p) {
      // The fraction refers to the audio handed over, which may be speech only. A zero total would
      // divide by zero, and the cap turns 30 s done of 25 s into 1.0 instead of 1.2.
      if (progress && p.total_seconds > 0) progress(std::min(1.0, p.done_seconds / p.total_seconds));
      return true;
    });
    std::cerr << "transcription: whisper heard language " << t.language << " (p = " << t.language_probability
              << "), " << t.segments.size() << " segments" << std::endl;
    Transcript out;
    for (const speech::Segment& s : t.segments) {
      TranscriptSegment seg;
      seg.start = s.start;
      seg.end = s.end;
      seg.text = s.text;
      for (const speech::Word& w : s.words) seg.words.push_back({w.start, w.end, w.text});
      out.segments.push_back(std::move(seg));
    }
    return out;
  }

  std::shared_ptr<const speech::WhisperModel> model_;
  std::shared_ptr<const speech::VadModel> vad_;  // null: the recording is transcribed whole
  int threads_;  // 0: automatic
};

}  // namespace

bool whisper_engine_available() { return true; }

std::unique_ptr<SpeechEngine> load_whisper_engine(const fs::path& model_dir, const Settings& s) {
  const int threads = whisper_thread_count(s.whisper_threads);
  try {
    // Only a model failure is fatal: load_vad_model answers a missing or unusable network with
    // null, and the engine then works without silence removal.
    auto model = speech::WhisperModel::load(
        model_dir, {.device = s.whisper_device, .compute_type = s.whisper_compute_type, .threads = threads});
    // Transcription gets the setting itself: 0 lets the engine follow the machine's load.
    return std::make_unique<WhisperEngine>(std::move(model), load_vad_model(VAD_MODEL_PATH()), s.whisper_threads);
  } catch (const speech::ModelError& e) {
    throw std::runtime_error(std::string("cannot load the Whisper model: ") + e.what());
  }
}

int whisper_thread_count(int setting) {
  // Negative settings count as 0 here; a positive one is taken as it is, so 6 stays 6.
  return setting > 0 ? setting : speech::default_threads();
}

}  // namespace tarnwick
