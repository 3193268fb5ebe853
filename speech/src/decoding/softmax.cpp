/*
 * Takes the log-sum-exp of a whole row with the vector kernel and normalises by it.
 */
#include "decoding/softmax.h"

#include <cassert>

#include "primitives/kernels.h"

namespace tarnwick::speech::decoding {

float log_sum_exp(std::span<const float> logits) {
  return primitives::kernels().log_sum_exp(logits.data(), static_cast<int64_t>(logits.size()));
}

void log_softmax(std::span<const float> logits, std::span<float> out) {
  assert(out.size() == logits.size());
  const float lse = log_sum_exp(logits);
  // Subtracting -inf from -inf would give NaN, so a fully disabled row is written directly.
  for (size_t i = 0; i < logits.size(); ++i) out[i] = lse == NEG_INF ? NEG_INF : logits[i] - lse;
}

}  // namespace tarnwick::speech::decoding
