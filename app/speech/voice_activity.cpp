/*
 * Runs recognition on the speech alone and puts the times it returns back on the recording's
 * clock. One chunk list serves twice, first to join the speech samples and then to build the time
 * map, so both steps must use the same list.
 */
#include "app/speech/voice_activity.h"

#include <iostream>

#include "app/utils/resources.h"
#include "speech/vad.h"

namespace tarnwick {

std::filesystem::path VAD_MODEL_PATH() { return ASSETS_DIR() / "silero_vad_v6.onnx"; }

std::shared_ptr<const speech::VadModel> load_vad_model(const std::filesystem::path& onnx_file) {
  // With the error code overload, a path that cannot be checked counts as missing instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::exists(onnx_file, ec)) {
    std::cerr << "voice activity: " << onnx_file.string()
              << " is missing (scripts/setup places it); transcribing without silence removal"
              << std::endl;
    return nullptr;
  }
  try {
    return speech::VadModel::load(onnx_file);
  } catch (const speech::VadError& e) {
    std::cerr << "voice activity: " << e.what() << "; transcribing without silence removal"
              << std::endl;
    return nullptr;
  }
}

Transcript transcribe_speech_only(std::span<const float> samples,
                                  const std::shared_ptr<const speech::VadModel>& vad,
                                  const SampleTranscriber& transcriber) {
  if (!vad) return transcriber(samples);
  const std::vector<speech::SpeechChunk> chunks = speech::speech_chunks(
      speech::speech_probabilities(vad, samples), static_cast<int64_t>(samples.size()));
  if (chunks.empty()) return {};
  const std::vector<float> speech_only = speech::collect_chunks(samples, chunks);
  Transcript t = transcriber(speech_only);

  const speech::SpeechTimeMap map(chunks);
  for (TranscriptSegment& s : t.segments) {
    if (s.words.empty()) {
      // Without words there is nothing finer to go by, so the segment's own bounds are mapped.
      std::tie(s.start, s.end) = map.original_segment(s.start, s.end);
      continue;
    }
    // Words go first, since the segment bounds below are read from them. With chunks at 2-4 s and
    // 10-12 s, a word at 2.5-2.9 s has its midpoint in the second chunk and becomes 10.5-10.9 s.
    for (Word& w : s.words) std::tie(w.start, w.end) = map.original_word(w.start, w.end);
    s.start = s.words.front().start;
    s.end = s.words.back().end;
  }
  return t;
}

}  // namespace tarnwick
