/*
 * Decides which tokens a decoding step may choose, by building lists of ids to ban and writing
 * -inf over the banned entries of a row of logits. suppressed_tokens() expands a requested list,
 * through non_speech_tokens() where it holds -1, into ids that apply_rules() can take as its
 * suppress list. apply_rules() keeps no state: it derives the timestamp rules from the tokens
 * sampled so far. Its masking must come before its last test, which weighs only entries that are
 * still allowed.
 */
#include "decoding/rules.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "decoding/softmax.h"

namespace tarnwick::speech::decoding {

std::vector<int> non_speech_tokens(const Vocabulary& vocabulary) {
  const TokenIds& ids = vocabulary.ids();
  std::unordered_map<std::string, int> by_bytes;
  // Only ids below the end of text are indexed, so a symbol cannot match a special token; emplace
  // keeps the lowest id for repeated bytes.
  for (int id = 0; id < ids.eot && id < vocabulary.size(); ++id) by_bytes.emplace(vocabulary.token_bytes(id), id);
  // Without the merge table, a string's first token is taken as its longest prefix that is a
  // token, which is what byte-level BPE yields for these short symbols.
  auto first_token = [&](const std::string& s) -> std::optional<int> {
    // Prefixes are cut by bytes, not characters: "♪" is tried as 3 bytes, then 2, then 1.
    for (size_t n = s.size(); n > 0; --n)
      if (auto it = by_bytes.find(s.substr(0, n)); it != by_bytes.end()) return it->second;
    return std::nullopt;
  };
  auto single_token = [&](const std::string& s) -> std::optional<int> {
    if (auto it = by_bytes.find(s); it != by_bytes.end()) return it->second;
    return std::nullopt;
  };
  std::vector<std::string> symbols;
  for (char c : std::string("\"#()*+/:;<=>@[\\]^_`{|}~")) symbols.emplace_back(1, c);
  for (const char* s : {"「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"",
                        "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"})
    symbols.emplace_back(s);
  const std::vector<std::string> music = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};

  std::vector<int> out;
  auto add = [&](std::optional<int> id) {
    if (id) out.push_back(*id);
  };
  add(first_token(" -"));
  add(first_token(" '"));
  for (const auto& s : symbols) {
    add(single_token(s));
    add(single_token(" " + s));
  }
  for (const auto& s : music) {
    add(first_token(s));
    add(first_token(" " + s));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int> suppressed_tokens(std::span<const int> requested, const Vocabulary& vocabulary) {
  const TokenIds& ids = vocabulary.ids();
  std::vector<int> out;
  for (int id : requested) {
    if (id == -1) {
      const auto symbols = non_speech_tokens(vocabulary);
      out.insert(out.end(), symbols.begin(), symbols.end());
    } else if (id >= 0 && id < vocabulary.size()) {
      out.push_back(id);
    }
  }
  for (int id : {ids.transcribe, ids.translate, ids.sot, ids.sot_prev, ids.sot_lm, ids.no_speech}) out.push_back(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void apply_rules(std::span<float> logits, std::span<const int32_t> sampled, const TokenIds& ids,
                 const RuleOptions& options) {
  const int n = static_cast<int>(logits.size());
  // Clamped to the row, so an id of -1 or one past the end disables nothing.
  auto disable = [&](int from, int to) {  // [from, to)
    for (int i = std::max(from, 0); i < std::min(to, n); ++i) logits[i] = NEG_INF;
  };
  for (int id : options.suppress) disable(id, id + 1);
  if (sampled.empty())
    for (int id : options.suppress_begin) disable(id, id + 1);
  if (!options.timestamps) return;

  const int begin = ids.timestamp_begin;
  disable(ids.no_timestamps, ids.no_timestamps + 1);
  const size_t k = sampled.size();
  if (k == 0) {
    disable(0, begin);
    // With a limit of 50, begin to begin + 50 stay open: 51 choices.
    if (options.max_initial_timestamp_index >= 0) disable(begin + options.max_initial_timestamp_index + 1, n);
  } else {
    const bool last_was_timestamp = sampled[k - 1] >= begin;
    // A lone first token counts as following a timestamp, so an opening timestamp leads to text.
    const bool penultimate_was_timestamp = k < 2 || sampled[k - 2] >= begin;
    if (last_was_timestamp) {
      if (penultimate_was_timestamp)
        disable(begin, n);  // a pair closed a segment: text comes next
      else
        disable(0, ids.eot);  // a segment's end: another timestamp or the end of text
    }
    int32_t last_timestamp = -1;
    for (size_t i = k; i-- > 0;)
      if (sampled[i] >= begin) {
        last_timestamp = sampled[i];
        break;
      }
    if (last_timestamp >= 0) {
      // A segment's end may equal the next start; otherwise time moves forward.
      const int upto = last_was_timestamp && !penultimate_was_timestamp ? last_timestamp : last_timestamp + 1;
      // If the last timestamp is begin + 100 and directly follows text, it may be repeated; once
      // text follows it, the next must be at least begin + 101.
      disable(begin, upto);
    }
  }

  // Compared in log-probabilities, which differ from the logits by one shared constant.
  const PartialSoftmax<float> timestamps(logits.subspan(std::min(begin, n)));
  // This also covers a row that ends before the timestamps, where the loop below would read past
  // it.
  if (timestamps.top() == NEG_INF) return;
  const double timestamp_logit = timestamps.log_sum_exp();
  float text_max = NEG_INF;
  for (int i = 0; i < begin; ++i) text_max = std::max(text_max, logits[i]);
  // Two timestamps at logit 1.0 sum to about 1.69 and so beat a best text logit of 1.5, though
  // neither does alone.
  if (timestamp_logit > text_max) disable(0, begin);
}

}  // namespace tarnwick::speech::decoding
