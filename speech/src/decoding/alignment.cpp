/*
 * Turns attention scores and text tokens into words with start and end times. The scores are
 * reduced to one cost per token and frame, a path is traced through that matrix, and the tokens
 * are then grouped into words whose times are read off the path. Two later passes edit the
 * finished words in place, moving punctuation between neighbours and shortening long spans.
 * Position ties the halves together: row k of the path stands for token k, so the splitting code
 * has to keep every token, once and in order.
 */
#include "decoding/alignment.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "decoding/softmax.h"

namespace tarnwick::speech::decoding {

std::vector<std::pair<int, int>> dtw(std::span<const float> cost_in, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return {};
  const int w = cols + 1;
  const float inf = std::numeric_limits<float>::infinity();
  // Both tables have an extra row and column in front, so cell (i, j) stands for cost_in at (i -
  // 1, j - 1). Infinity on that border, except for the zero corner, makes (1, 1) the only cell a
  // path can start from.
  std::vector<float> cost(static_cast<size_t>(rows + 1) * w, inf);
  std::vector<int8_t> trace(static_cast<size_t>(rows + 1) * w, -1);
  cost[0] = 0;
  // Each cell reads its upper, left and upper-left neighbours, so columns go left to right and
  // rows top to bottom within them. For the costs {0, 1; 1, 0} the last cell sees 0 on the
  // diagonal and 1 on both sides, giving the path (0, 0), (1, 1).
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i) {
      const float c0 = cost[(i - 1) * w + j - 1], c1 = cost[(i - 1) * w + j], c2 = cost[i * w + j - 1];
      float c;
      int8_t t;
      if (c0 < c1 && c0 < c2) {
        c = c0, t = 0;
      } else if (c1 < c0 && c1 < c2) {
        c = c1, t = 1;
      } else {
        c = c2, t = 2;
      }
      cost[i * w + j] = cost_in[static_cast<size_t>(i - 1) * cols + j - 1] + c;
      trace[i * w + j] = t;
    }
  // Border cells get a fixed direction, left along the top and up along the side, so a walk that
  // reaches the border still ends at the corner.
  for (int j = 0; j <= cols; ++j) trace[j] = 2;
  for (int i = 0; i <= rows; ++i) trace[i * w] = 1;
  std::vector<std::pair<int, int>> path;
  int i = rows, j = cols;
  while (i > 0 || j > 0) {
    path.emplace_back(i - 1, j - 1);
    const int8_t t = trace[i * w + j];
    if (t == 0) {
      --i, --j;
    } else if (t == 1) {
      --i;
    } else {
      --j;
    }
  }
  // The walk collected the pairs from the last cell backwards; callers expect them in rising
  // order.
  std::reverse(path.begin(), path.end());
  // The walk ends through (0, 0) to the corner; pairs outside the matrix are not part of it.
  std::erase_if(path, [](const auto& p) { return p.first < 0 || p.second < 0; });
  return path;
}

void median_filter(std::vector<float>& x, int rows, int cols, int width) {
  const int pad = width / 2;
  // Mirroring needs more than pad columns: the furthest index, cols - 1 + pad, folds back to cols
  // - 1 - pad, which must not be negative.
  if (cols <= pad || width <= 1) return;
  std::vector<float> padded(cols + 2 * pad), window(width);
  for (int r = 0; r < rows; ++r) {
    float* row = x.data() + static_cast<size_t>(r) * cols;
    // Padding works on a copy, so results written to the row below never feed into later windows.
    // With 5 columns and pad 3, index -3 reads column 3 and index 5 also reads column 3.
    for (int k = 0; k < cols + 2 * pad; ++k) {
      int src = k - pad;
      if (src < 0) src = -src;
      if (src >= cols) src = 2 * (cols - 1) - src;
      padded[k] = row[std::clamp(src, 0, cols - 1)];
    }
    for (int c = 0; c < cols; ++c) {
      std::copy_n(padded.begin() + c, width, window.begin());
      // Only the middle position has to be in sorted place, so a partial ordering is enough.
      std::nth_element(window.begin(), window.begin() + pad, window.end());
      row[c] = window[pad];
    }
  }
}

std::vector<std::pair<int, int>> attention_path(std::span<const float> scores, int heads, int tokens, int stride,
                                                int frames, int first_row, int rows, int median_width) {
  // Checked first because the subspan and row offsets below rely on these bounds.
  if (frames > stride || first_row + rows > tokens) throw std::invalid_argument("alignment rows or frames out of range");
  std::vector<float> mean(static_cast<size_t>(rows) * frames, 0.0f);
  std::vector<float> w(static_cast<size_t>(tokens) * frames);
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tokens; ++t) {
      const std::span<const float> s = scores.subspan((static_cast<size_t>(h) * tokens + t) * stride, frames);
      float* o = w.data() + static_cast<size_t>(t) * frames;
      const PartialSoftmax<float> softmax(s);
      for (int f = 0; f < frames; ++f) o[f] = softmax.probability(s[f]);
    }
    // Standardises each frame over all tokens, including rows that are dropped later, so those
    // still shape the mean and deviation. Weights 0.1 and 0.3 in a frame have mean 0.2 and
    // deviation 0.1, and become -1 and 1.
    for (int f = 0; f < frames; ++f) {
      double m = 0, v = 0;
      for (int t = 0; t < tokens; ++t) m += w[static_cast<size_t>(t) * frames + f];
      m /= tokens;
      for (int t = 0; t < tokens; ++t) {
        const double d = w[static_cast<size_t>(t) * frames + f] - m;
        v += d * d;
      }
      const double sd = std::sqrt(v / tokens);
      for (int t = 0; t < tokens; ++t) {
        float& x = w[static_cast<size_t>(t) * frames + f];
        x = sd > 0 ? static_cast<float>((x - m) / sd) : 0.0f;  // a frame every token ignores alike
      }
    }
    median_filter(w, tokens, frames, median_width);
    for (int r = 0; r < rows; ++r)
      for (int f = 0; f < frames; ++f)
        mean[static_cast<size_t>(r) * frames + f] += w[static_cast<size_t>(first_row + r) * frames + f] / heads;
  }
  // dtw minimises, so strong attention has to become low cost.
  for (float& x : mean) x = -x;
  return dtw(mean, rows, frames);
}

namespace {

bool is_punctuation(const std::string& s) {
  // Python's string.punctuation, which the grouping tests the whole stripped piece against.
  static const std::string marks = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  // Only a single byte can match: "..." or a multi-byte mark is not punctuation here and joins the
  // preceding word unless it starts with a space.
  return s.size() == 1 && marks.find(s[0]) != std::string::npos;
}

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Appends to the output vectors without clearing them. Tokens accumulate in current until their
// decoded text holds no replacement character, or holds one that the full text has at the same
// byte position and so is really part of it. Each token ends up in exactly one entry, and no entry
// has an empty token list.
void split_unicode(std::span<const int32_t> tokens, const Vocabulary& vocabulary, std::vector<std::string>& words,
                   std::vector<std::vector<int32_t>>& word_tokens) {
  const int eot = vocabulary.ids().eot;
  std::vector<int32_t> text;
  for (int32_t t : tokens)
    if (t < eot) text.push_back(t);
  const std::string full = vocabulary.decode(text);
  // Byte position in full where current begins. Special tokens don't advance it, since full is
  // decoded without them.
  size_t offset = 0;
  std::vector<int32_t> current;
  for (int32_t t : tokens) {
    if (t >= eot) {  // a special token is a word of its own
      if (!current.empty()) {
        words.push_back(vocabulary.decode(current));
        word_tokens.push_back(current);
        offset += words.back().size();
        current.clear();
      }
      words.push_back(vocabulary.token(t));
      word_tokens.push_back({t});
      continue;
    }
    current.push_back(t);
    const std::string decoded = vocabulary.decode(current);
    const size_t bad = decoded.find(REPLACEMENT);
    if (bad == std::string::npos || full.compare(offset + bad, REPLACEMENT.size(), REPLACEMENT) == 0) {
      words.push_back(decoded);
      word_tokens.push_back(current);
      offset += decoded.size();
      current.clear();
    }
  }
  // Tokens still waiting at the end are kept as a last word, so none are lost.
  if (!current.empty()) {
    words.push_back(vocabulary.decode(current));
    word_tokens.push_back(current);
  }
}

}  // namespace

void split_words(std::span<const int32_t> tokens, const Vocabulary& vocabulary, const std::string& language,
                 std::vector<std::string>& words, std::vector<std::vector<int32_t>>& word_tokens) {
  words.clear();
  word_tokens.clear();
  static const char* const CHARACTER_LANGUAGES[] = {"zh", "ja", "th", "lo", "my", "yue"};
  const bool by_character = std::find(std::begin(CHARACTER_LANGUAGES), std::end(CHARACTER_LANGUAGES), language) !=
                            std::end(CHARACTER_LANGUAGES);
  if (by_character) {
    split_unicode(tokens, vocabulary, words, word_tokens);
    return;
  }
  std::vector<std::string> pieces;
  std::vector<std::vector<int32_t>> piece_tokens;
  split_unicode(tokens, vocabulary, pieces, piece_tokens);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool special = piece_tokens[i][0] >= vocabulary.ids().eot;
    const bool with_space = !pieces[i].empty() && pieces[i][0] == ' ';
    // The words.empty() test also keeps back() below from being called on an empty vector. The
    // pieces " don", "'" and "t" give " don" and "'t": the apostrophe opens a word and the letter
    // joins it.
    if (special || with_space || is_punctuation(strip(pieces[i])) || words.empty()) {
      words.push_back(pieces[i]);
      word_tokens.push_back(piece_tokens[i]);
    } else {
      words.back() += pieces[i];
      word_tokens.back().insert(word_tokens.back().end(), piece_tokens[i].begin(), piece_tokens[i].end());
    }
  }
}

std::vector<WordTiming> time_words(std::span<const std::pair<int, int>> path, std::span<const int32_t> text_tokens,
                                   std::span<const float> token_probs, const Vocabulary& vocabulary,
                                   const std::string& language) {
  std::vector<int32_t> with_end(text_tokens.begin(), text_tokens.end());
  // The end token forms a closing word of its own. Its row supplies the end time of the last real
  // word, and the loop below stops before it.
  with_end.push_back(vocabulary.ids().eot);
  std::vector<std::string> words;
  std::vector<std::vector<int32_t>> word_tokens;
  assert(token_probs.size() == text_tokens.size());
  split_words(with_end, vocabulary, language, words, word_tokens);
  if (word_tokens.size() <= 1) return {};
  // The time each row starts at.
  std::vector<double> jump_times;
  // Entry k is the first frame of the k-th row met, which equals row k only if the path visits
  // every row from 0. The path (0, 0), (0, 1), (1, 2), (2, 3) gives 0, 0.04 and 0.06 s, so with
  // two one-token words the first spans 0 to 0.04 and the second 0.04 to 0.06.
  int last_row = -1;
  for (const auto& [row, frame] : path)
    if (row != last_row) {
      jump_times.push_back(frame * SECONDS_PER_FRAME);
      last_row = row;
    }
  std::vector<WordTiming> out;
  size_t boundary = 0;
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    const size_t next = boundary + word_tokens[w].size();
    WordTiming t;
    t.word = words[w];
    t.tokens = word_tokens[w];
    // A row the path never reached leaves the start at 0, and a missing next row gives the word
    // zero length.
    t.start = boundary < jump_times.size() ? jump_times[boundary] : 0.0;
    t.end = next < jump_times.size() ? jump_times[next] : t.start;
    double sum = 0;
    for (size_t k = boundary; k < next && k < token_probs.size(); ++k) sum += token_probs[k];
    t.probability = next > boundary ? static_cast<float>(sum / static_cast<double>(next - boundary)) : 0.0f;
    out.push_back(std::move(t));
    boundary = next;
  }
  return out;
}

void merge_punctuations(std::vector<WordTiming>& words, const std::string& prepend, const std::string& append) {
  if (words.size() < 2) return;
  // Membership is a substring test on the punctuation string, as in the reference behaviour.
  auto in = [](const std::string& word, const std::string& set) { return set.find(word) != std::string::npos; };
  // Goes right to left with j on the word that receives text, so several opening marks in a row
  // all collect on the same word in their original order. Only text and tokens move; times and
  // probabilities stay as they were.
  for (int i = static_cast<int>(words.size()) - 2, j = static_cast<int>(words.size()) - 1; i >= 0; --i) {
    WordTiming& previous = words[i];
    WordTiming& following = words[j];
    if (!previous.word.empty() && previous.word[0] == ' ' && in(strip(previous.word), prepend)) {
      following.word = previous.word + following.word;
      following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
      previous.word.clear();
      previous.tokens.clear();
    } else {
      j = i;
    }
  }
  // Goes left to right with i on the receiving word. An entry emptied by the first pass counts as
  // a substring of any set, so it normally adds nothing and leaves i in place.
  for (size_t i = 0, j = 1; j < words.size(); ++j) {
    WordTiming& previous = words[i];
    WordTiming& following = words[j];
    if ((previous.word.empty() || previous.word.back() != ' ') && in(following.word, append)) {
      previous.word += following.word;
      previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
      following.word.clear();
      following.tokens.clear();
    } else {
      i = j;
    }
  }
}

std::pair<double, double> clamp_sentence_ends(std::vector<WordTiming>& words) {
  std::vector<double> durations;
  // Zero-length words would drag the median down, so they are left out.
  for (const auto& w : words)
    if (w.end - w.start != 0.0) durations.push_back(w.end - w.start);
  double median = 0.0;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    const size_t n = durations.size();
    median = n % 2 ? durations[n / 2] : (durations[n / 2 - 1] + durations[n / 2]) / 2;
  }
  median = std::min(0.7, median);
  const double max_duration = 2 * median;
  if (!durations.empty()) {
    static const std::string sentence_ends = ".。!！?？";
    // The whole word must occur in the string, so "." passes and "end." does not. The empty check
    // matters because find would report a match for an empty word.
    auto is_end = [](const std::string& w) { return !w.empty() && sentence_ends.find(w) != std::string::npos; };
    // Starts at 1 because the second case looks at the word before. With a limit of 0.6 s, a "."
    // spanning 1.0 to 3.0 keeps its start and ends at 1.6, while a word following a "." with that
    // span keeps its end and starts at 2.4.
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i].end - words[i].start > max_duration) {
        if (is_end(words[i].word))
          words[i].end = words[i].start + max_duration;
        else if (is_end(words[i - 1].word))
          words[i].start = words[i].end - max_duration;
      }
  }
  return {median, max_duration};
}

}  // namespace tarnwick::speech::decoding
