#include "app/pipeline/energy_detection.h"

// The envelope in one pass with flat memory: frame k covers hop blocks k-1 and k (2*hop samples
// centred on sample k*hop, zeros outside the file), so its mean square is
// (S[k-1] + S[k]) / (2*hop), where S[b] is the sum of squares of block b. Only S, one number
// per hop, is kept; a one-hour WAV at the default window is 3601 of them.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "app/utils/sound_file.h"

namespace tarnwick {

namespace {

constexpr double MIN_RMS = 0.000001;     // floor of the RMS: silence reads -120 dB
constexpr double MIN_STD_DB = 0.000001;  // stands in for a deviation of 0
constexpr sf_count_t CHUNK_FRAMES = 16384;
// A hop this long would overflow the sample arithmetic; no recording is anywhere near it.
constexpr double MAX_HOP_SAMPLES = 4.0e15;


// Collects S[b], one sum of squares per hop block, from runs of consecutive frames.
class HopSums {
 public:
  explicit HopSums(int64_t hop) : hop_(hop) {}
  int64_t room() const { return hop_ - fill_; }  // frames that still fit in the current block
  void add(double sum_of_squares, int64_t frames) {
    block_ += sum_of_squares;
    fill_ += frames;
    if (fill_ == hop_) {
      sums_.push_back(block_);
      block_ = 0.0;
      fill_ = 0;
    }
  }
  // Closes the last block, partial and possibly empty: 1 + samples/hop sums in all.
  std::vector<double> finish() {
    sums_.push_back(block_);
    return std::move(sums_);
  }

 private:
  int64_t hop_;
  int64_t fill_ = 0;
  double block_ = 0.0;
  std::vector<double> sums_;
};

// Sum of squares of the channel sums of `frames` interleaved 16-bit frames. Exact: at most
// (256 * 32768)^2 * CHUNK_FRAMES < 2^63. Integers also let the compiler vectorise the loop,
// which is most of the time spent on a long recording.
int64_t _sum_of_squares(const short* p, sf_count_t frames, int channels) {
  int64_t sum = 0;
  if (channels == 1) {
    for (sf_count_t i = 0; i < frames; ++i) sum += int32_t(p[i]) * int32_t(p[i]);
  } else {
    for (sf_count_t i = 0; i < frames; ++i) {
      int64_t mixed = 0;
      for (int c = 0; c < channels; ++c) mixed += p[i * channels + c];
      sum += mixed * mixed;
    }
  }
  return sum;
}

double _sum_of_squares(const float* p, sf_count_t frames, int channels) {
  // four running sums, so that each addition does not wait for the previous one
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  for (sf_count_t i = 0; i < frames; ++i) {
    double mixed = 0.0;
    for (int c = 0; c < channels; ++c) mixed += p[i * channels + c];
    acc[i & 3] += mixed * mixed;
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Feeds the whole file through `read` (sf_readf_short or sf_readf_float) into `hops`. `unit`
// turns a sum of squared channel sums into squares of mono samples scaled to full scale 1.
template <typename Sample, typename Read>
void _scan(SoundFile& sound, Read read, double unit, HopSums& hops) {
  const int channels = sound.info().channels;
  std::vector<Sample> buf(size_t(CHUNK_FRAMES) * size_t(channels));
  for (;;) {
    const sf_count_t got = read(sound.get(), buf.data(), CHUNK_FRAMES);
    if (got <= 0) break;
    const Sample* p = buf.data();
    for (sf_count_t left = got; left > 0;) {
      const sf_count_t take = std::min<sf_count_t>(left, hops.room());
      hops.add(double(_sum_of_squares(p, take, channels)) * unit, take);
      p += take * channels;
      left -= take;
    }
  }
}

// S[b] for every hop block of the mono signal: channels averaged, 16-bit values / 32768
// (libsndfile's float scaling, so both paths agree).
std::vector<double> _hop_sums_of_squares(SoundFile& sound, const std::filesystem::path& path,
                                         int64_t hop) {
  const int channels = sound.info().channels;
  const int encoding = sound.info().format & SF_FORMAT_SUBMASK;
  const bool sixteen_bits_or_fewer = encoding == SF_FORMAT_PCM_16 ||
                                     encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8;
  HopSums hops(hop);
  const double per_channel = 1.0 / (double(channels) * double(channels));
  if (sixteen_bits_or_fewer && channels <= 256)
    _scan<short>(sound, sf_readf_short, per_channel / (32768.0 * 32768.0), hops);
  else
    _scan<float>(sound, sf_readf_float, per_channel, hops);
  if (sf_error(sound.get()) != SF_ERR_NO_ERROR)
    throw std::runtime_error("cannot read WAV " + path.string() + ": " + sound.error_text());
  return hops.finish();
}

}  // namespace

std::vector<EnergySpike> detect_energy_spikes(const std::filesystem::path& wav_path,
                                              double window_seconds, double std_threshold) {
  SoundFile sound(wav_path, "cannot read WAV");
  const int sr = sound.info().samplerate;
  const double hop_exact = window_seconds * sr;
  const auto window_text = [&] {
    std::ostringstream t;
    t << window_seconds;
    return t.str();
  };
  if (!(hop_exact >= 1.0))
    throw std::runtime_error("loudness window of " + window_text() +
                             " s is shorter than one sample of " + wav_path.string() + " (" +
                             std::to_string(sr) + " Hz)");
  if (!(hop_exact <= MAX_HOP_SAMPLES))
    throw std::runtime_error("loudness window of " + window_text() + " s is too long");
  const auto hop = static_cast<int64_t>(hop_exact);

  const std::vector<double> sums = _hop_sums_of_squares(sound, wav_path, hop);
  const size_t n = sums.size();

  std::vector<double> db(n);
  for (size_t k = 0; k < n; ++k) {
    const double energy = sums[k] + (k > 0 ? sums[k - 1] : 0.0);
    const double rms = std::sqrt(energy / (2.0 * double(hop)));
    db[k] = 20.0 * std::log10(std::max(rms, MIN_RMS));
  }

  // Deviations are taken from the first level, so that equal levels give a mean equal to them
  // and a deviation of exactly 0 rather than rounding noise that would turn into scores of +-1.
  double shifted_sum = 0.0;
  for (double d : db) shifted_sum += d - db[0];
  const double mean_db = db[0] + shifted_sum / double(n);
  double square_sum = 0.0;
  for (double d : db) square_sum += (d - mean_db) * (d - mean_db);
  double std_db = std::sqrt(square_sum / double(n));
  if (std_db == 0.0) std_db = MIN_STD_DB;

  const auto z = [&](size_t k) { return (db[k] - mean_db) / std_db; };
  const auto flagged = [&](size_t k) { return z(k) >= std_threshold; };
  const auto time_of = [&](size_t k) { return double(int64_t(k) * hop) / double(sr); };

  std::vector<EnergySpike> spikes;
  for (size_t i = 0; i < n;) {
    if (!flagged(i)) {
      ++i;
      continue;
    }
    EnergySpike spike;
    spike.peak_db = db[i];
    spike.z_score = z(i);
    size_t j = i + 1;
    for (; j < n && flagged(j); ++j) {
      spike.peak_db = std::max(spike.peak_db, db[j]);
      spike.z_score = std::max(spike.z_score, z(j));
    }
    spike.start_time = time_of(i);
    spike.end_time = time_of(std::min(j, n - 1)) + window_seconds;
    spikes.push_back(spike);
    i = j;
  }
  return spikes;
}

}  // namespace tarnwick
