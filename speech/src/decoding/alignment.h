// Word times from cross-attention: the alignment heads' attention of each text token over the
// window's frames becomes a token-by-frame matrix, dynamic time warping finds the monotonic
// path through it, and the frame where each token's row starts is that token's time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/whisper.h"

namespace tarnwick::speech::decoding {

inline constexpr double SECONDS_PER_FRAME = 0.02;  // encoder frames

// The path through `cost` ([rows][cols]) from (0, 0) to (rows - 1, cols - 1) that moves down,
// right or diagonally and minimises the summed cost; ties prefer the diagonal, then down.
// Pairs (row, column) in order.
std::vector<std::pair<int, int>> dtw(std::span<const float> cost, int rows, int cols);

// Median of `width` (odd) values along each row of [rows][cols], the edges mirrored without
// repeating the edge value. Unchanged when cols <= width / 2.
void median_filter(std::vector<float>& x, int rows, int cols, int width);

// The DTW path of text tokens over frames from pre-softmax scores [heads][tokens][stride]:
// softmax over the first `frames` frames, each head standardised along the tokens, median
// filtered along time, heads averaged, rows [first_row, first_row + rows) kept.
std::vector<std::pair<int, int>> attention_path(std::span<const float> scores, int heads, int tokens, int stride,
                                                int frames, int first_row, int rows, int median_width);

struct WordTiming {
  std::string word;
  std::vector<int32_t> tokens;
  double start = 0, end = 0;  // seconds from the window's start
  float probability = 0;
};

// Splits text tokens into words: at UTF-8 character boundaries for languages written without
// spaces (zh, ja, th, lo, my, yue), else at a leading space, a punctuation-only piece or a
// special token.
void split_words(std::span<const int32_t> tokens, const Vocabulary& vocabulary, const std::string& language,
                 std::vector<std::string>& words, std::vector<std::vector<int32_t>>& word_tokens);

// Words with times from a DTW path over text tokens plus the end of text (rows 0..n), and the
// probability of each text token. Word i spans from its first token's row start to the next
// word's.
std::vector<WordTiming> time_words(std::span<const std::pair<int, int>> path, std::span<const int32_t> text_tokens,
                                   std::span<const float> token_probs, const Vocabulary& vocabulary,
                                   const std::string& language);

// Glues opening punctuation (a word that starts with a space and is one of `prepend`) onto the
// following word and closing punctuation (one of `append`) onto the preceding one. Merged
// words become empty with no tokens.
void merge_punctuations(std::vector<WordTiming>& words, const std::string& prepend, const std::string& append);

// Median word duration (at most 0.7 s) of the non-zero durations, and twice it; words after the
// first longer than that are cut at sentence ends. Returns {median, max}.
std::pair<double, double> clamp_sentence_ends(std::vector<WordTiming>& words);

}  // namespace tarnwick::speech::decoding
