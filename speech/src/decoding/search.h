// Decoding one window: the prompt run once, then beam search at temperature 0 or best-of-N
// sampling above it, as often as the fallback asks, each time from the same prompt state.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "decoding/rules.h"
#include "decoding/token_source.h"

namespace tarnwick::speech::decoding {

struct SearchOptions {
  RuleOptions rules;
  int beam_size = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  int best_of = 5;
  int max_steps = 224;  // tokens generated at most, the end of text included
};

struct Hypothesis {
  std::vector<int32_t> tokens;  // generated, without the end of text
  float score = 0;              // summed log-probability / length^length_penalty
  float sum_logprob = 0;        // the end of text included when it was chosen
  bool ended = false;           // chose the end of text
};

struct DecodeResult {
  Hypothesis best;
  std::vector<Hypothesis> all;  // beam search: every finished hypothesis, best first
  float avg_logprob = 0;        // sum_logprob / (tokens + 1)
  float temperature = 0;
  float no_speech_prob = 0;
};

class WindowSearch {
 public:
  // Runs prompt[0, size - 1) on `source`'s encoded window. The decode starts from the last
  // prompt token. sot_index: where <|startoftranscript|> is in the prompt (no-speech score).
  WindowSearch(TokenSource& source, std::vector<int32_t> prompt, int sot_index, int no_speech_id);

  // One decode at `temperature` (0: beam search, or greedy with beam_size 1; above 0:
  // best_of samples drawn with `rng`).
  DecodeResult decode(float temperature, const SearchOptions& options, const TokenIds& ids, std::mt19937_64& rng);

  float no_speech_prob() const { return no_speech_prob_.value_or(0.0f); }

 private:
  void rewind(int batch);
  void take_no_speech(std::span<const float> logits);
  DecodeResult beam_search(const SearchOptions& options, const TokenIds& ids);
  DecodeResult sample(float temperature, int count, const SearchOptions& options, const TokenIds& ids,
                      std::mt19937_64& rng);

  TokenSource& source_;
  std::vector<int32_t> prompt_;
  int sot_index_;
  int no_speech_id_;
  bool first_ = true;
  std::optional<float> no_speech_prob_;
};

// len(text) / len(zlib(text)) of the stripped UTF-8 text, zlib's default level and container.
float compression_ratio(const std::string& text);

}  // namespace tarnwick::speech::decoding
