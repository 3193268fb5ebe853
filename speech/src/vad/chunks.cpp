// Speech chunks from window probabilities, their concatenation, and the way back to the
// recording's times: the rules of faster-whisper's VAD filter, so that transcripts match what
// its users know (only silences longer than 2 s, less the padding, are removed).
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "speech/vad.h"

namespace tarnwick::speech {

// Runs a two-threshold state machine over the windows, then pads the result. A window at or above
// threshold opens a chunk; the chunk closes once low windows have lasted min_silence, and its end
// is put back to where they began. Padding then widens chunks into the silence around them without
// making neighbours overlap.
std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, int64_t total_samples,
                                       const VadOptions& options) {
  const int64_t window = VAD_WINDOW_SAMPLES;
  const int64_t per_ms = VAD_SAMPLE_RATE / 1000;
  const int64_t min_speech = per_ms * options.min_speech_duration_ms;
  const int64_t min_silence = per_ms * options.min_silence_duration_ms;
  const int64_t pad = per_ms * options.speech_pad_ms;

  std::vector<SpeechChunk> chunks;
  bool triggered = false;
  SpeechChunk current;
  int64_t temp_end = 0;  // where a possible end of speech began; 0: none
  for (size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const int64_t position = window * static_cast<int64_t>(i);
    if (p >= options.threshold && temp_end != 0) temp_end = 0;
    if (p >= options.threshold && !triggered) {
      triggered = true;
      current.start = position;
      continue;
    }
    // A probability from neg_threshold up to threshold changes nothing: it neither opens a chunk
    // nor cancels a possible end already noted in temp_end.
    if (p < options.neg_threshold && triggered) {
      // 0 can stand for none because a chunk opens in an earlier window than this one, so position
      // is above 0 here.
      if (temp_end == 0) temp_end = position;
      // Measured between window starts: with min_silence equal to 3 windows, low windows 5, 6, 7
      // and 8 close the chunk at window 8, with its end at the start of window 5.
      if (position - temp_end < min_silence) continue;
      current.end = temp_end;
      if (current.end - current.start > min_speech) chunks.push_back(current);
      current = {};
      temp_end = 0;
      triggered = false;
    }
  }
  // Speech still open at the end runs to total_samples. A pending temp_end is ignored, so trailing
  // silence too short to close the chunk stays in it.
  if (triggered && total_samples - current.start > min_speech) {
    current.end = total_samples;
    chunks.push_back(current);
  }

  for (size_t i = 0; i < chunks.size(); ++i) {
    SpeechChunk& c = chunks[i];
    if (i == 0) c.start = std::max<int64_t>(0, c.start - pad);
    // Each pass sets this chunk's end and the next one's start, so only the first chunk needs its
    // start padded separately.
    if (i + 1 < chunks.size()) {
      SpeechChunk& next = chunks[i + 1];
      const int64_t gap = next.start - c.end;
      // Too little silence for both pads is shared: with pad 400 and a gap of 500, each side takes
      // 250 and the chunks meet.
      if (gap < 2 * pad) {
        c.end += gap / 2;
        next.start = std::max<int64_t>(0, next.start - gap / 2);
      } else {
        c.end = std::min(total_samples, c.end + pad);
        next.start = std::max<int64_t>(0, next.start - pad);
      }
    } else {
      c.end = std::min(total_samples, c.end + pad);
    }
  }
  // Probabilities of the zero padding past the recording's end can open a chunk there.
  std::erase_if(chunks, [&](SpeechChunk& c) {
    c.end = std::min(c.end, total_samples);
    return c.start >= c.end;
  });
  return chunks;
}

std::vector<float> collect_chunks(std::span<const float> samples,
                                  std::span<const SpeechChunk> chunks) {
  // The first pass checks the chunks as it sums their lengths, so a bad one throws before samples
  // are copied.
  size_t total = 0;
  for (const SpeechChunk& c : chunks) {
    if (c.start < 0 || c.end < c.start || c.end > static_cast<int64_t>(samples.size()))
      throw std::invalid_argument("collect_chunks: a chunk lies outside the samples");
    total += static_cast<size_t>(c.end - c.start);
  }
  std::vector<float> out;
  out.reserve(total);
  for (const SpeechChunk& c : chunks)
    out.insert(out.end(), samples.begin() + c.start, samples.begin() + c.end);
  return out;
}

namespace {
// Python's round(x, 2) on the values a transcript holds.
double _round_centis(double x) { return std::nearbyint(x * 100.0) / 100.0; }
}  // namespace

// Chunks must be in order without overlap, so that the ends stored here ascend as the search in
// chunk_index needs. For chunks 100 to 300 and 500 to 600, the ends in the joined audio are 200
// and 300, and the silence removed before them is 100 and 300 samples.
SpeechTimeMap::SpeechTimeMap(std::span<const SpeechChunk> chunks) {
  int64_t previous_end = 0;
  int64_t silent = 0;
  for (const SpeechChunk& c : chunks) {
    silent += c.start - previous_end;
    previous_end = c.end;
    chunk_end_sample_.push_back(c.end - silent);
    silence_before_seconds_.push_back(static_cast<double>(silent) / VAD_SAMPLE_RATE);
  }
}

size_t SpeechTimeMap::chunk_index(double seconds, bool is_end) const {
  if (chunk_end_sample_.empty()) return 0;
  const auto sample = static_cast<int64_t>(seconds * VAD_SAMPLE_RATE);
  if (is_end) {
    // A joint belongs to both chunks: with ends 200 and 300, sample 200 as an end stays in chunk
    // 0, while as a start it falls to chunk 1 below.
    const auto hit = std::find(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
    if (hit != chunk_end_sample_.end()) return static_cast<size_t>(hit - chunk_end_sample_.begin());
  }
  const auto after = std::upper_bound(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
  // Times past the last end count as the last chunk.
  return std::min(static_cast<size_t>(after - chunk_end_sample_.begin()),
                  chunk_end_sample_.size() - 1);
}

double SpeechTimeMap::original_time_in_chunk(double seconds, size_t chunk_index) const {
  if (chunk_end_sample_.empty()) return _round_centis(seconds);
  chunk_index = std::min(chunk_index, silence_before_seconds_.size() - 1);
  return _round_centis(silence_before_seconds_[chunk_index] + seconds);
}

double SpeechTimeMap::original_time(double seconds, bool is_end) const {
  return original_time_in_chunk(seconds, chunk_index(seconds, is_end));
}

// The midpoint picks one chunk for both ends, so a word reaching over a joint is not stretched by
// the silence removed there.
std::pair<double, double> SpeechTimeMap::original_word(double start, double end) const {
  const size_t chunk = chunk_index((start + end) / 2);
  return {original_time_in_chunk(start, chunk), original_time_in_chunk(end, chunk)};
}

// The two ends are looked up separately, so a segment covering several chunks also spans the
// silence between them.
std::pair<double, double> SpeechTimeMap::original_segment(double start, double end) const {
  return {original_time(start), original_time(end, true)};
}

}  // namespace tarnwick::speech
