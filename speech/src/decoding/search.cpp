/*
 * Finds the tokens of one audio window by beam search, greedy choice or sampling over a
 * TokenSource. decode() picks the method, and each method first calls rewind(), which brings the
 * source back to the prompt without its last token; that token is the first input of the search.
 * At each step a copy of every live row is masked by apply_rules() and extended, and the source is
 * reordered when needed so that its rows keep matching the live sequences. The no-speech
 * probability is taken during the first decode and kept for later ones.
 */
#include "decoding/search.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "decoding/softmax.h"

namespace tarnwick::speech::decoding {

namespace {

// A sum of -6 over 4 tokens gives -1.5 with penalty 1 and -3 with penalty 0.5. An empty sequence
// keeps its sum, as there is no length to divide by.
float length_normalised(float sum, size_t length, float penalty) {
  if (penalty == 0.0f || length == 0) return sum;
  return sum / std::pow(static_cast<float>(length), penalty);
}

bool better(const Hypothesis& a, const Hypothesis& b) { return a.score > b.score; }

// The `count` largest finite entries of `row` as (logit, id) into `top`, larger logit first,
// the lower id on ties. A min-heap of `count` entries: one pass over the vocabulary.
void largest(std::span<const float> row, int count, std::vector<std::pair<float, int>>& top) {
  // "Less" here means better, so the heap's front is the worst entry kept, the one to replace, and
  // sort_heap leaves the best first.
  auto worse = [](const std::pair<float, int>& x, const std::pair<float, int>& y) {
    return x.first > y.first || (x.first == y.first && x.second < y.second);
  };
  top.clear();
  for (int v = 0; v < static_cast<int>(row.size()); ++v) {
    // Disabled tokens never become candidates, so `top` may end up shorter than `count`.
    if (row[v] == NEG_INF) continue;
    if (static_cast<int>(top.size()) < count) {
      top.emplace_back(row[v], v);
      std::push_heap(top.begin(), top.end(), worse);
    } else if (row[v] > top.front().first) {
      std::pop_heap(top.begin(), top.end(), worse);
      top.back() = {row[v], v};
      std::push_heap(top.begin(), top.end(), worse);
    }
  }
  std::sort_heap(top.begin(), top.end(), worse);
}

}  // namespace

float compression_ratio(const std::string& text) {
  size_t begin = 0, end = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  const auto* data = reinterpret_cast<const Bytef*>(text.data() + begin);
  const uLong size = static_cast<uLong>(end - begin);
  // compressBound() is the worst case, so the buffer is large enough; compress2() then replaces
  // out_size with the real length.
  uLongf out_size = compressBound(size);
  std::vector<Bytef> out(out_size);
  if (compress2(out.data(), &out_size, data, size, Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib cannot compress the decoded text");
  // Empty text gives 0: zlib still writes its header and checksum, so the divisor is not zero.
  return static_cast<float>(size) / static_cast<float>(out_size);
}

WindowSearch::WindowSearch(TokenSource& source, std::vector<int32_t> prompt, int sot_index, int no_speech_id)
    : source_(source), prompt_(std::move(prompt)), sot_index_(sot_index), no_speech_id_(no_speech_id) {
  if (prompt_.empty()) throw std::invalid_argument("an empty prompt");
}

void WindowSearch::take_no_speech(std::span<const float> logits) {
  // Over the raw logits, before any rule.
  no_speech_prob_ = PartialSoftmax<double>(logits).probability(logits[no_speech_id_]);
}

void WindowSearch::rewind(int batch) {
  const int prefix = static_cast<int>(prompt_.size()) - 1;
  if (first_) {
    first_ = false;
    source_.start(1);
    if (prefix > 0) {
      // The score needs the logits at sot_index, which this pass yields only if that token is in
      // the prefix. With a prompt of 4 and sot_index 1 it is (1 < 3); if it is the last prompt
      // token, the first search step supplies the logits instead.
      const bool inside = sot_index_ >= 0 && sot_index_ < prefix;
      std::span<const float> at;
      source_.step(std::span<const int32_t>(prompt_.data(), prefix), inside ? sot_index_ : -1, &at);
      if (inside) take_no_speech(at.subspan(0, source_.vocab_size()));
    }
  } else {
    // The last decode may have left several sequences. All share the prompt, so keeping the first
    // and cutting its generated tokens restores the prompt state.
    const int one = 0;
    source_.reorder(std::span<const int>(&one, 1));
    source_.truncate(prefix);
  }
  if (batch > 1) {
    const std::vector<int> parents(batch, 0);
    source_.reorder(parents);
  }
}

DecodeResult WindowSearch::decode(float temperature, const SearchOptions& options, const TokenIds& ids,
                                  std::mt19937_64& rng) {
  DecodeResult r = temperature > 0.0f ? sample(temperature, std::max(1, options.best_of), options, ids, rng)
                   : options.beam_size > 1 ? beam_search(options, ids)
                                           : sample(0.0f, 1, options, ids, rng);
  r.temperature = temperature;
  r.no_speech_prob = no_speech_prob();
  // The extra 1 counts the end of text and keeps an empty result from dividing by zero: a sum of
  // -3 over 5 tokens gives -0.5. The length penalty plays no part.
  r.avg_logprob = r.best.sum_logprob / static_cast<float>(r.best.tokens.size() + 1);
  return r;
}

DecodeResult WindowSearch::beam_search(const SearchOptions& options, const TokenIds& ids) {
  const int beam = options.beam_size;
  const int vocab = source_.vocab_size();
  // Patience scales how many finished hypotheses end the search: a beam of 5 with patience 2.0
  // waits for 10.
  const size_t wanted = static_cast<size_t>(std::max(1L, std::lround(beam * options.patience)));
  rewind(1);
  struct Beam {
    std::vector<int32_t> tokens;
    float sum = 0;
  };
  struct Candidate {
    float sum;
    int beam;
    int32_t token;
  };
  std::vector<Beam> alive(1);
  std::vector<int32_t> inputs = {prompt_.back()};
  std::vector<Hypothesis> finished;
  std::vector<float> row(vocab);
  std::vector<Candidate> candidates;
  std::vector<std::pair<float, int>> top;  // the best entries of one row
  for (int step = 0; step < options.max_steps; ++step) {
    const std::span<const float> logits = source_.step(inputs);
    if (step == 0 && !no_speech_prob_) take_no_speech(logits.subspan(0, vocab));
    candidates.clear();
    // Each beam can offer the end of text once, so at most `beam` of the best 2 * beam candidates
    // finish, leaving enough others to refill the beam when that many are allowed.
    const int per_beam = std::min(2 * beam, vocab);
    for (size_t b = 0; b < alive.size(); ++b) {
      std::copy_n(logits.begin() + static_cast<std::ptrdiff_t>(b * vocab), vocab, row.begin());
      apply_rules(row, alive[b].tokens, ids, options.rules);
      const float lse = log_sum_exp(row);
      // A row with everything disabled has no continuation, so its beam is dropped.
      if (lse == NEG_INF) continue;
      largest(row, per_beam, top);
      // The row is normalised after masking, so these are log-probabilities among the allowed
      // tokens only.
      for (const auto& [logit, v] : top) candidates.push_back({alive[b].sum + (logit - lse), static_cast<int>(b), v});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.sum > b.sum; });
    if (candidates.size() > static_cast<size_t>(2 * beam)) candidates.resize(2 * beam);
    const bool last = step + 1 == options.max_steps;
    std::vector<Beam> next;
    std::vector<int> parents;
    inputs.clear();
    for (const Candidate& c : candidates) {
      const Beam& from = alive[c.beam];
      if (c.token == ids.eot) {
        // A finished hypothesis takes no place in `next`; the loop goes on to fill the beam.
        if (finished.size() < wanted)
          finished.push_back({from.tokens, length_normalised(c.sum, from.tokens.size(), options.length_penalty), c.sum, true});
      } else {
        Beam b{from.tokens, c.sum};
        b.tokens.push_back(c.token);
        if (last) {
          // At the step limit, cut-off sequences are kept as hypotheses with `ended` false.
          finished.push_back({b.tokens, length_normalised(b.sum, b.tokens.size(), options.length_penalty), b.sum, false});
        } else {
          next.push_back(std::move(b));
          parents.push_back(c.beam);
          inputs.push_back(c.token);
        }
      }
      // Candidates come best first, so an end of text ranked below the last continuation taken is
      // not recorded.
      if (static_cast<int>(next.size()) == beam || (last && finished.size() >= static_cast<size_t>(beam))) break;
    }
    if (finished.size() >= wanted || next.empty() || last) break;
    // `parents`, `inputs` and `next` were filled together: after this, source row i holds the
    // history of next[i].
    source_.reorder(parents);
    alive = std::move(next);
  }
  DecodeResult r;
  std::stable_sort(finished.begin(), finished.end(), better);
  // No step may have produced a candidate; an empty hypothesis keeps front() valid.
  if (finished.empty()) finished.push_back({});
  r.best = finished.front();
  r.all = std::move(finished);
  return r;
}

DecodeResult WindowSearch::sample(float temperature, int count, const SearchOptions& options, const TokenIds& ids,
                                  std::mt19937_64& rng) {
  const int vocab = source_.vocab_size();
  rewind(count);
  std::vector<Hypothesis> seqs(count);
  // Maps each batch row to its entry in `seqs`: when sample 1 of three ends, this becomes {0, 2}.
  std::vector<int> alive(count);
  std::iota(alive.begin(), alive.end(), 0);
  std::vector<int32_t> inputs(count, prompt_.back());
  std::vector<float> row(vocab), logprobs(vocab), weights(vocab);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int step = 0; step < options.max_steps && !alive.empty(); ++step) {
    const std::span<const float> logits = source_.step(inputs);
    if (step == 0 && !no_speech_prob_) take_no_speech(logits.subspan(0, vocab));
    std::vector<int> parents, still;
    inputs.clear();
    for (size_t b = 0; b < alive.size(); ++b) {
      Hypothesis& h = seqs[alive[b]];
      std::copy_n(logits.begin() + static_cast<std::ptrdiff_t>(b * vocab), vocab, row.begin());
      apply_rules(row, h.tokens, ids, options.rules);
      // Taken without the temperature, so that sums from different temperatures can be compared;
      // only the draw below uses it.
      log_softmax(row, logprobs);
      int token = 0;
      if (temperature <= 0.0f) {
        token = static_cast<int>(std::max_element(logprobs.begin(), logprobs.end()) - logprobs.begin());
      } else {
        const PartialSoftmax<float> softmax(row, temperature);
        for (int v = 0; v < vocab; ++v) weights[v] = row[v] == NEG_INF ? 0.0f : softmax.weight(row[v]);
        double pick = uniform(rng) * softmax.sum();
        // The walk subtracts weights until `pick` is used up: with weights 1, 0.5, 0.5 and a pick
        // of 1.2 it stops at the second. Rounding can leave a remainder, so the last id is the
        // fallback, moved down below to one with weight.
        token = vocab - 1;
        for (int v = 0; v < vocab; ++v) {
          // A pick of exactly 0 would otherwise select a disabled token.
          if (weights[v] == 0.0f) continue;
          pick -= weights[v];
          if (pick <= 0) {
            token = v;
            break;
          }
        }
        while (weights[token] == 0.0f && token > 0) --token;
      }
      h.sum_logprob += logprobs[token];
      if (token == ids.eot) {
        h.ended = true;
        continue;
      }
      h.tokens.push_back(token);
      // On the last step the token is kept but the sample is not continued, so `alive` empties.
      if (step + 1 < options.max_steps) {
        still.push_back(alive[b]);
        parents.push_back(static_cast<int>(b));
        inputs.push_back(token);
      }
    }
    // Finished samples leave the batch; the others keep their places.
    if (!still.empty() && still.size() != alive.size()) source_.reorder(parents);
    alive = std::move(still);
  }
  for (Hypothesis& h : seqs) h.score = length_normalised(h.sum_logprob, h.tokens.size(), options.length_penalty);
  DecodeResult r;
  // Copied before `seqs` is moved; on equal scores the earliest sample wins, as in the stable sort
  // below.
  r.best = *std::max_element(seqs.begin(), seqs.end(), [](const Hypothesis& a, const Hypothesis& b) { return a.score < b.score; });
  r.all = std::move(seqs);
  std::stable_sort(r.all.begin(), r.all.end(), better);
  return r;
}

}  // namespace tarnwick::speech::decoding
