/*
 * Turns installed studio prompts into one recording whose sentence times are known, and scores a
 * transcript against it. The prompt list comes from a gzipped text file; each chosen prompt is
 * decoded by ffmpeg, trimmed to its loud part and appended to a sample buffer, whose length at
 * that moment gives the sentence's start time. Scoring passes both texts through the same word
 * splitter, aligns them by edit distance, and uses the alignment to compare word times with
 * sentence times. The sample rate is the same from decoding to the WAV file, and the list is read
 * again on each lookup.
 */
#include "support/recorded_speech.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "app/utils/process.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

const fs::path RECORDED_PROMPTS_DIR = "/usr/share/asterisk/sounds/en_US_f_Allison";

namespace {

constexpr int RATE = 16000;
const fs::path PROMPT_TEXTS = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz";

// A missing list gives an empty result instead of an error, so recorded_prompts returns nothing
// and recorded_prompt throws. Each entry is split at its first colon: "a/b: Hello there." becomes
// name "a/b" and text "Hello there.", and later colons stay in the text.
std::vector<RecordedPrompt> listed_prompts() {
  std::error_code ec;
  if (!fs::is_regular_file(PROMPT_TEXTS, ec)) return {};
  std::istringstream in(run({"gzip", "-dc", PROMPT_TEXTS.string()}));
  std::vector<RecordedPrompt> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string text = line.substr(colon + 1);
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    if (first == std::string::npos) continue;
    out.push_back({line.substr(0, colon), text.substr(first, last - first + 1)});
  }
  return out;
}

// Digits, brackets and other signs reject the whole text, so "Press 1" fails. The unsigned char
// parameter matters because isalpha is undefined for negative values.
bool plain_text(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalpha(c) || std::strchr(" '.,?!-", c) != nullptr;
  });
}

std::vector<float> decode_prompt(const RecordedPrompt& p) {
  // -nostdin keeps ffmpeg from consuming the test's own input. The output is headerless
  // little-endian floats, so the byte count alone gives the number of samples.
  const std::string raw = run({"ffmpeg", "-nostdin", "-v", "error", "-i", (RECORDED_PROMPTS_DIR / (p.name + ".g722")).string(),
                               "-ac", "1", "-ar", std::to_string(RATE), "-f", "f32le", "-"});
  std::vector<float> s(raw.size() / sizeof(float));
  // The bytes are copied because a char buffer may not be read as floats in place.
  std::memcpy(s.data(), raw.data(), s.size() * sizeof(float));
  return s;
}

// First and last 10 ms frame louder than the studio's silence.
std::pair<size_t, size_t> speech_span(const std::vector<float>& s) {
  // A frame is 160 samples, and a shorter rest at the end is not measured. The returned end is
  // exclusive: if frames 3 to 5 are the loud ones, the span is 480 to 960.
  constexpr size_t FRAME = RATE / 100;
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i + FRAME <= s.size(); i += FRAME) {
    double e = 0;
    for (size_t j = i; j < i + FRAME; ++j) e += static_cast<double>(s[j]) * s[j];
    // The root mean square is compared with 1 % of full scale, which is -40 dB.
    if (std::sqrt(e / FRAME) > 0.01) {
      first = std::min(first, i);
      last = i + FRAME;
    }
  }
  // With no loud frame, first is still s.size() and last is 0; the whole recording is then kept.
  if (first >= last) return {0, s.size()};
  return {first, last};
}

}  // namespace

std::vector<RecordedPrompt> recorded_prompts(size_t min_words) {
  std::vector<RecordedPrompt> out;
  // The list lives until the loop ends and belongs to nobody else, so accepted entries can be
  // moved out of it.
  for (RecordedPrompt& p : listed_prompts()) {
    std::error_code ec;
    if (!plain_text(p.text) || plain_words(p.text).size() < min_words) continue;
    if (!fs::is_regular_file(RECORDED_PROMPTS_DIR / (p.name + ".g722"), ec)) continue;
    out.push_back(std::move(p));
  }
  // Sorting makes the selection independent of the order in the list file.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The first entry with this name wins. Neither its text nor the presence of its recording is
// checked, unlike in recorded_prompts.
RecordedPrompt recorded_prompt(const std::string& name) {
  for (RecordedPrompt& p : listed_prompts())
    if (p.name == name) return p;
  throw std::runtime_error("no recorded prompt called " + name + " (is asterisk-core-sounds-en installed?)");
}

std::vector<std::string> plain_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // Apostrophes at the edges are taken as quotes and dropped, those inside stay: "'hello'" gives
  // "hello", while "don't" is kept. A run of apostrophes alone yields no word.
  auto flush = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    while (!word.empty() && word.front() == '\'') word.erase(word.begin());
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalpha(c) || c == '\'') {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  // The last word has no separator after it, so it must be flushed here.
  flush();
  return out;
}

StitchedRecording stitch_prompts(std::span<const RecordedPrompt> prompts, std::span<const double> pauses,
                                 double lead) {
  StitchedRecording r;
  const auto silence = [&](double seconds) {
    // The length is rounded to the nearest sample, 0.5 s being 8000. Durations must not be
    // negative, since the count is cast to an unsigned type.
    r.samples.insert(r.samples.end(), static_cast<size_t>(std::lround(seconds * RATE)), 0.0f);
  };
  silence(lead);
  for (size_t i = 0; i < prompts.size(); ++i) {
    const std::vector<float> s = decode_prompt(prompts[i]);
    const auto [first, last] = speech_span(s);
    // Taken before the speech is appended, and from the real sample count, so rounded pauses add
    // no drift. With a lead of 0.5 s, 2 s of speech and a pause of 1 s, the second sentence starts
    // at 3.5 s.
    const double at = static_cast<double>(r.samples.size()) / RATE;
    r.sentences.push_back({prompts[i].text, at, at + static_cast<double>(last - first) / RATE});
    r.samples.insert(r.samples.end(), s.begin() + static_cast<long>(first), s.begin() + static_cast<long>(last));
    // Without any pauses the lead also separates the prompts, which avoids a modulo by zero.
    silence(i + 1 < prompts.size() && !pauses.empty() ? pauses[i % pauses.size()] : lead);
  }
  return r;
}

void write_wav16k(const fs::path& path, std::span<const float> samples) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  // Without clipping, samples beyond full scale would wrap around in the conversion to 16 bits.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t n = sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  // The file is closed before the count is checked, so the handle is released on the error path
  // too.
  sf_close(f);
  if (n != static_cast<sf_count_t>(samples.size())) throw std::runtime_error("cannot write " + path.string());
}

// Fills the whole cost table, then walks back from its last cell to count the edits. For "a b c"
// against "a x c d" the cost is 2: one substitution, one insertion, and matched is {0, -1, 2, -1}.
WordScore score_words(std::span<const std::string> ref, std::span<const std::string> hyp) {
  const size_t n = ref.size(), m = hyp.size();
  // cost[i][j]: edits turning ref[0, i) into hyp[0, j)
  std::vector<std::vector<size_t>> cost(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) cost[i][0] = i;
  for (size_t j = 0; j <= m; ++j) cost[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      cost[i][j] = std::min({cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1), cost[i - 1][j] + 1,
                             cost[i][j - 1] + 1});
  WordScore s;
  s.reference = n;
  s.matched.assign(m, -1);
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    // On equal cost a pairing is preferred to a deletion, and a deletion to an insertion; this
    // decides which words count as matched.
    if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      if (ref[i - 1] == hyp[j - 1]) {
        s.matched[j - 1] = static_cast<long>(i - 1);
      } else {
        ++s.substitutions;
      }
      --i;
      --j;
    } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
      ++s.deletions;
      --i;
    } else {
      // Reached only with j above 0: in column 0 the deletion test holds for each i above 0.
      ++s.insertions;
      --j;
    }
  }
  return s;
}

RecordedScore score_transcript(const StitchedRecording& recording, const Transcript& transcript) {
  std::vector<std::string> ref;
  std::vector<size_t> sentence_of;       // reference word -> sentence
  std::vector<size_t> first_word_of;     // sentence -> its first reference word
  for (size_t k = 0; k < recording.sentences.size(); ++k) {
    // Recorded before the sentence's words are added, so it is the index the first of them will
    // get.
    first_word_of.push_back(ref.size());
    for (std::string& w : plain_words(recording.sentences[k].text)) {
      ref.push_back(std::move(w));
      sentence_of.push_back(k);
    }
  }
  std::vector<std::string> hyp;
  std::vector<const Word*> hyp_words;
  RecordedScore r;
  for (const TranscriptSegment& seg : transcript.segments) {
    for (const Word& w : seg.words) {
      if (w.end <= w.start) ++r.empty;
      for (std::string& p : plain_words(w.text)) {
        hyp.push_back(std::move(p));
        // A spoken word can split into several, as "well-known" does; the pieces share one Word
        // and its times. The pointers refer into the caller's transcript.
        hyp_words.push_back(&w);
      }
    }
  }
  r.heard = hyp.size();
  r.words = score_words(ref, hyp);
  double start_error = 0;
  size_t starts = 0;
  for (size_t j = 0; j < hyp.size(); ++j) {
    // Substituted and inserted words have no reference position, so they are left out of the
    // timing figures.
    if (r.words.matched[j] < 0) continue;
    const size_t word = static_cast<size_t>(r.words.matched[j]);
    const StitchedSentence& s = recording.sentences[sentence_of[word]];
    const double middle = (hyp_words[j]->start + hyp_words[j]->end) / 2;
    ++r.correct;
    // A sentence from 3.5 to 5.0 s accepts middles from 3.25 to 5.25 s.
    if (middle >= s.start - 0.25 && middle <= s.end + 0.25) ++r.placed;
    if (first_word_of[sentence_of[word]] == word) {
      start_error += std::abs(hyp_words[j]->start - s.start);
      ++starts;
    }
  }
  // Zero also stands for the case that no sentence had its first word recognised.
  r.mean_start_error = starts ? start_error / static_cast<double>(starts) : 0;
  return r;
}

std::string RecordedScore::report() const {
  char line[400];
  std::snprintf(line, sizeof line,
                "word error rate %.1f %% (%zu reference words: %zu substituted, %zu deleted, %zu inserted) | "
                "%zu of %zu correct words inside their sentence | first words %.2f s from the speech start on average | "
                "%zu empty words",
                100 * words.error_rate(), words.reference, words.substitutions, words.deletions, words.insertions,
                placed, correct, mean_start_error, empty);
  return line;
}

}  // namespace tarnwick::test
