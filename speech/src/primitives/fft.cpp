/*
 * Computes power spectra with one FFTW plan per object, made over the object's own buffers and run
 * again by each compute().
 */
#include "primitives/fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace tarnwick::speech::primitives {

namespace {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

PowerSpectrum::PowerSpectrum(int size) : size_(size) {
  const std::lock_guard<std::mutex> lock(planner_mutex());
  in_ = fftw_alloc_real(size);
  out_ = fftw_alloc_complex(size / 2 + 1);
  power_ = fftw_alloc_real(size / 2 + 1);
  if (in_ && out_ && power_)
    plan_ = fftw_plan_dft_r2c_1d(size, in_, static_cast<fftw_complex*>(out_), FFTW_ESTIMATE);
  // A failed buffer allocation ends here too, as plan_ is then still null. The destructor does not
  // run after a throwing constructor, so the buffers are freed here.
  if (plan_ == nullptr) {
    fftw_free(in_);
    fftw_free(out_);
    fftw_free(power_);
    throw std::bad_alloc();
  }
}

PowerSpectrum::~PowerSpectrum() {
  const std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  fftw_free(in_);
  fftw_free(out_);
  fftw_free(power_);
}

const double* PowerSpectrum::compute() {
  // Needs no lock: executing a plan is FFTW's one thread-safe call.
  fftw_execute(static_cast<fftw_plan>(plan_));
  const auto* c = static_cast<const fftw_complex*>(out_);
  for (int i = 0; i < bins(); ++i) power_[i] = c[i][0] * c[i][0] + c[i][1] * c[i][1];
  return power_;
}

}  // namespace tarnwick::speech::primitives
