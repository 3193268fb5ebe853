// Which tokens a decoding step may choose: the suppressed ids, the blank suppression at the
// first step, and the timestamp rules that keep timestamps paired and increasing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/whisper.h"

namespace tarnwick::speech::decoding {

// Ids of the vocabulary's non-speech symbols (brackets, music signs, speaker dashes...): each
// symbol that is one token, with or without a leading space; the first token of the music
// signs, " -" and " '" in any case. Sorted.
std::vector<int> non_speech_tokens(const Vocabulary& vocabulary);

// The ids to disable at every step for a requested list: -1 stands for non_speech_tokens();
// the task tokens, the start tokens and <|nospeech|> are always added. Sorted, unique; ids
// outside the vocabulary are dropped.
std::vector<int> suppressed_tokens(std::span<const int> requested, const Vocabulary& vocabulary);

struct RuleOptions {
  std::vector<int> suppress;        // disabled at every step
  std::vector<int> suppress_begin;  // disabled at the first step (blank and end of text)
  bool timestamps = true;
  int max_initial_timestamp_index = 50;  // < 0: no limit
};

// Applies the rules to the logits of one sequence in place (disabled entries become -inf).
// `sampled` holds the tokens generated so far in this window, without the prompt.
// Order: suppression, begin suppression, then the timestamp rules:
//   <|notimestamps|> never; at the first step only timestamps up to the initial limit;
//   after two timestamps (or a lone first one) text; after text-then-timestamp a timestamp
//   (not earlier than the last) or the end; timestamps never go back; and when the timestamps
//   together are likelier than any single text token, a timestamp.
void apply_rules(std::span<float> logits, std::span<const int32_t> sampled, const TokenIds& ids,
                 const RuleOptions& options);

}  // namespace tarnwick::speech::decoding
