// Power spectra of real frames through FFTW (the only file that names it).
#pragma once

#include <cstdint>
#include <memory>

namespace tarnwick::speech::primitives {

// |rfft(frame)|² for frames of `size` samples: size / 2 + 1 bins. Each thread uses its own
// PowerSpectrum; creating one takes a process-wide lock (FFTW's planner is not thread-safe).
class PowerSpectrum {
 public:
  explicit PowerSpectrum(int size);
  ~PowerSpectrum();
  PowerSpectrum(const PowerSpectrum&) = delete;
  PowerSpectrum& operator=(const PowerSpectrum&) = delete;

  int bins() const { return size_ / 2 + 1; }
  // The frame to fill before compute(): `size` doubles.
  double* frame() { return in_; }
  // Returns bins() powers, valid until the next call.
  const double* compute();

 private:
  int size_;
  double* in_ = nullptr;
  void* out_ = nullptr;  // fftw_complex[bins]
  double* power_ = nullptr;
  void* plan_ = nullptr;
};

}  // namespace tarnwick::speech::primitives
