// Softmax over part of the logits: the language tokens, the text tokens, the timestamp tokens,
// a row to sample from, a head's attention over the audio frames. One definition, so that every
// probability the decoder reports or compares is taken the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <ranges>
#include <span>

namespace tarnwick::speech::decoding {

inline constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// The largest value and the sum of exp((x - largest) / temperature) over `values` (any range
// of floats; -inf entries weigh 0). Subtracting the largest first keeps every exp in range.
// `Exp` is the precision each exponential is taken in; the sum is double either way. The
// probabilities the transcript reports (language, words, no speech) take them in double; the
// timestamp rule, the sampling and the alignment in float: each as it was first written, so
// that transcripts stay the same to the bit.
template <typename Exp>
class PartialSoftmax {
 public:
  template <std::ranges::input_range Values>
  explicit PartialSoftmax(Values&& values, float temperature = 1.0f) : temperature_(temperature) {
    for (float x : values) top_ = std::max(top_, x);
    if (top_ == NEG_INF) return;  // nothing to weigh: the sum stays 0
    for (float x : values) sum_ += weight(x);
  }

  float top() const { return top_; }
  double sum() const { return sum_; }
  // exp((x - top) / temperature), unnormalised.
  Exp weight(float x) const { return std::exp(static_cast<Exp>((x - top_) / temperature_)); }
  float probability(float x) const { return static_cast<float>(weight(x) / sum_); }
  // log(sum(exp(x))) over the values.
  double log_sum_exp() const { return top_ + std::log(sum_); }

 private:
  float temperature_;
  float top_ = NEG_INF;
  double sum_ = 0;
};

// log(sum(exp(logits))) over a whole row, with the vector kernel (every beam at every step);
// -inf when every entry is -inf.
float log_sum_exp(std::span<const float> logits);

// log_softmax of `logits` into `out` (the same size); -inf entries stay -inf.
void log_softmax(std::span<const float> logits, std::span<float> out);

}  // namespace tarnwick::speech::decoding
