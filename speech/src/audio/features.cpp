// Log-mel features of 16 kHz audio, as the Whisper models were trained on.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "primitives/fft.h"
#include "platform/team.h"
#include "primitives/threads.h"
#include "speech/whisper.h"

namespace tarnwick::speech {

namespace {

constexpr double PI = 3.14159265358979323846;

// One mel band: its non-zero weights over FFT bins [first, first + weights.size()).
struct Band {
  int first = 0;
  std::vector<double> weights;
};

// Slaney mel filters from 0 to 8 kHz: linear below 1 kHz (200/3 Hz per mel), logarithmic
// above (ln 6.4 / 27 per mel), each band scaled to unit area (2 / width in Hz).
std::vector<Band> mel_bands(int n_mels) {
  const int bins = FFT_SAMPLES / 2 + 1;
  const double min_log_hz = 1000.0;
  const double f_sp = 200.0 / 3.0;
  const double min_log_mel = min_log_hz / f_sp;
  const double log_step = std::log(6.4) / 27.0;
  const double max_mel = 45.245640471924965;  // 8000 Hz
  std::vector<double> hz(n_mels + 2);
  for (int i = 0; i < n_mels + 2; ++i) {
    const double mel = max_mel * i / (n_mels + 1);
    hz[i] = mel >= min_log_mel ? min_log_hz * std::exp(log_step * (mel - min_log_mel)) : f_sp * mel;
  }
  std::vector<Band> bands(n_mels);
  for (int m = 0; m < n_mels; ++m) {
    const double norm = 2.0 / (hz[m + 2] - hz[m]);
    std::vector<double> w(bins);
    int first = bins, last = -1;
    for (int b = 0; b < bins; ++b) {
      const double f = static_cast<double>(b) * SAMPLE_RATE / FFT_SAMPLES;
      const double lower = (f - hz[m]) / (hz[m + 1] - hz[m]);
      const double upper = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
      w[b] = std::max(0.0, std::min(lower, upper)) * norm;
      if (w[b] > 0.0) {
        first = std::min(first, b);
        last = b;
      }
    }
    if (last >= first) {
      bands[m].first = first;
      bands[m].weights.assign(w.begin() + first, w.begin() + last + 1);
    }
  }
  return bands;
}

// numpy's "reflect" padding (the edge sample is not repeated), for any distance.
int64_t reflect(int64_t i, int64_t n) {
  if (n == 1) return 0;
  const int64_t period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace

MelSpectrogram log_mel_spectrogram(std::span<const float> samples, int n_mels, int threads) {
  if (n_mels < 1 || n_mels > 400)
    throw std::invalid_argument("n_mels " + std::to_string(n_mels) + " is outside 1..400");
  const primitives::ThreadScope scope(threads > 0 ? threads : primitives::TeamChooser(default_threads()).next());
  const std::vector<Band> bands = mel_bands(n_mels);

  // The signal gets HOP_SAMPLES trailing zeros, then is centred with FFT_SAMPLES / 2 reflected
  // samples on each side; the last frame is dropped.
  const int64_t n = static_cast<int64_t>(samples.size()) + HOP_SAMPLES;
  const int64_t frames = n / HOP_SAMPLES;
  const int64_t half = FFT_SAMPLES / 2;
  auto sample = [&](int64_t i) -> double {
    const int64_t j = reflect(i - half, n);
    return j < static_cast<int64_t>(samples.size()) ? samples[j] : 0.0;
  };
  std::vector<double> window(FFT_SAMPLES);
  for (int i = 0; i < FFT_SAMPLES; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * PI * i / FFT_SAMPLES);

  MelSpectrogram out;
  out.n_mels = n_mels;
  out.n_frames = frames;
  out.data.assign(static_cast<size_t>(n_mels) * frames, 0.0f);
  std::vector<float> maxima(static_cast<size_t>(platform::team_threads()), -INFINITY);
  // Handed out in small runs: a thread that loses its processor to another program leaves
  // its share to the others instead of holding up the end of the loop.
  constexpr int64_t RUN = 64;
  std::atomic<int64_t> next_run{0};
  platform::on_team([&](int thread, int) {
    primitives::PowerSpectrum fft(FFT_SAMPLES);
    float local_max = -INFINITY;
    for (int64_t first; (first = next_run.fetch_add(RUN)) < frames;) {
      const int64_t last = std::min(frames, first + RUN);
      for (int64_t f = first; f < last; ++f) {
        double* frame = fft.frame();
        const int64_t start = f * HOP_SAMPLES;
        for (int i = 0; i < FFT_SAMPLES; ++i) frame[i] = sample(start + i) * window[i];
        const double* power = fft.compute();
        for (int m = 0; m < n_mels; ++m) {
          double mel = 0.0;
          const Band& band = bands[m];
          for (size_t b = 0; b < band.weights.size(); ++b) mel += band.weights[b] * power[band.first + b];
          const float v = static_cast<float>(std::log10(std::max(mel, 1e-10)));
          out.data[static_cast<size_t>(m) * frames + f] = v;
          local_max = std::max(local_max, v);
        }
      }
    }
    maxima[thread] = local_max;
  });
  const float global_max = *std::max_element(maxima.begin(), maxima.end());
  // The floor is relative to the loudest frame of the whole input, not of each window.
  const float floor = global_max - 8.0f;
  for (float& v : out.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return out;
}

void MelSpectrogram::copy_window(int64_t seek, int64_t length, int window_frames,
                                 std::span<float> out) const {
  if (window_frames < 0 || out.size() != static_cast<size_t>(n_mels) * window_frames)
    throw std::invalid_argument("window buffer holds " + std::to_string(out.size()) + " floats, expected " +
                                std::to_string(static_cast<int64_t>(n_mels) * window_frames));
  if (seek < 0) throw std::invalid_argument("window start " + std::to_string(seek) + " is negative");
  const int64_t count = std::clamp<int64_t>(std::min<int64_t>(length, n_frames - seek), 0, window_frames);
  for (int m = 0; m < n_mels; ++m) {
    float* row = out.data() + static_cast<size_t>(m) * window_frames;
    if (count > 0) std::copy_n(data.data() + static_cast<size_t>(m) * n_frames + seek, count, row);
    std::fill(row + count, row + window_frames, 0.0f);
  }
}

}  // namespace tarnwick::speech
