// Decoding rules with a scripted network (a test double that returns chosen logits), and word
// alignment on synthetic attention whose path is known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ranges>

#include "decoding/alignment.h"
#include "decoding/rules.h"
#include "decoding/softmax.h"
#include "decoding/transcriber.h"
#include "speech/speech_test_support.h"
#include "speech/transcribe.h"

using namespace tarnwick;
namespace dec = tarnwick::speech::decoding;
using speech::Vocabulary;
using tarnwick::test::speech::byte_char;

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Bytes 0-255, a few words, the empty token (multilingual), the special tokens and 1501 timestamps.
const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    std::vector<std::string> t;
    for (int b = 0; b < 256; ++b) t.push_back(byte_char(b));
    for (const char* w : {"Ġhello", "Ġworld", "Ġthe", "Ġwor", "ld", "Ġ(", "Ġ-", "Ġ'", "<<", "Ġ♪"}) t.emplace_back(w);
    t.emplace_back("");
    for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|zh|>", "<|translate|>",
                          "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
      t.emplace_back(s);
    char buf[16];
    for (int i = 0; i <= 1500; ++i) {
      std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
      t.emplace_back(buf);
    }
    return Vocabulary(t, "test vocabulary");
  }();
  return v;
}

int id_of(const std::string& spelling) { return *vocabulary().find(spelling); }
const speech::TokenIds& ids() { return vocabulary().ids(); }
int ts(double seconds) { return ids().timestamp_begin + static_cast<int>(std::lround(seconds / 0.02)); }

// What the script sees of a call: the window's first mel frame number, how many decodes of this
// window came before (each fallback temperature is one), the whole sequence, and where the
// prompt ends in it.
struct Call {
  int64_t seek;
  int attempt;
  const std::vector<int32_t>& sequence;
  size_t generated_from;
  std::vector<int32_t> generated() const { return {sequence.begin() + static_cast<std::ptrdiff_t>(generated_from), sequence.end()}; }
};
using Script = std::function<void(const Call&, std::vector<float>& logits)>;

class ScriptedSource final : public dec::TokenSource {
 public:
  explicit ScriptedSource(Script script) : script_(std::move(script)) {}

  int vocab_size() const override { return vocabulary().size(); }
  int audio_positions() const override { return 1500; }
  void encode(std::span<const float> window) override {
    seek_ = static_cast<int64_t>(window[0]);
    attempt_ = 0;
    seqs_.clear();
  }
  void start(int batch) override { seqs_.assign(batch, {}); }
  std::span<const float> step(std::span<const int32_t> tokens, int logits_at, std::span<const float>* at) override {
    const size_t n = tokens.size() / seqs_.size();
    out_.assign(seqs_.size() * vocab_size(), 0.0f);
    at_.assign(seqs_.size() * vocab_size(), 0.0f);
    for (size_t b = 0; b < seqs_.size(); ++b) {
      for (size_t i = 0; i < n; ++i) {
        seqs_[b].push_back(tokens[b * n + i]);
        if (static_cast<int>(i) == logits_at) fill(seqs_[b], at_.data() + b * vocab_size());
      }
      fill(seqs_[b], out_.data() + b * vocab_size());
    }
    if (at != nullptr) *at = at_;
    return out_;
  }
  void reorder(std::span<const int> parents) override {
    std::vector<std::vector<int32_t>> next;
    for (int p : parents) next.push_back(seqs_[p]);
    seqs_ = std::move(next);
  }
  void truncate(int length) override {
    ++attempt_;
    for (auto& s : seqs_) s.resize(length);
  }
  int length() const override { return seqs_.empty() ? 0 : static_cast<int>(seqs_[0].size()); }
  Pass full_pass(std::span<const int32_t> tokens, std::span<const std::pair<int, int>> heads) override {
    // Token row r attends to frame 20 r: a staircase the alignment must find.
    const size_t n = tokens.size();
    pass_logits_.assign(n * vocab_size(), 0.0f);
    pass_attention_.assign(heads.size() * n * 1500, 0.0f);
    for (size_t h = 0; h < heads.size(); ++h)
      for (size_t r = 0; r < n; ++r)
        for (int f = 0; f < 1500; ++f) {
          const float d = static_cast<float>(f - 20 * static_cast<int>(r));
          pass_attention_[(h * n + r) * 1500 + f] = -d * d / 50.0f;
        }
    return {pass_logits_, pass_attention_};
  }

  std::map<int64_t, std::vector<int32_t>> prompts;  // the prompt each window was decoded with
  std::map<int64_t, int> attempts;                  // decodes per window

 private:
  void fill(const std::vector<int32_t>& seq, float* logits) {
    // The prompt ends with the task token or <|notimestamps|> after it.
    size_t from = seq.size();
    for (size_t i = 0; i < seq.size(); ++i)
      if (seq[i] == ids().transcribe) from = i + 1;
    if (from < seq.size() && seq[from] == ids().no_timestamps) ++from;
    if (from == seq.size() && !prompts.count(seek_)) prompts[seek_] = seq;
    if (from <= seq.size()) attempts[seek_] = std::max(attempts[seek_], attempt_ + 1);
    std::vector<float> row(vocab_size(), 0.0f);
    script_(Call{seek_, attempt_, seq, std::min(from, seq.size())}, row);
    std::copy(row.begin(), row.end(), logits);
  }

  Script script_;
  int64_t seek_ = 0;
  int attempt_ = 0;
  std::vector<std::vector<int32_t>> seqs_;
  std::vector<float> out_, at_, pass_logits_, pass_attention_;
};

// Mel frames numbered so that the scripted source can tell windows apart.
speech::MelSpectrogram numbered_mel(double seconds) {
  speech::MelSpectrogram m;
  m.n_mels = 80;
  m.n_frames = static_cast<int64_t>(seconds * 100) + 1;
  m.data.resize(static_cast<size_t>(m.n_mels * m.n_frames));
  for (int64_t f = 0; f < m.n_frames; ++f) m.data[f] = static_cast<float>(f);
  return m;
}

speech::ModelConfig config() {
  speech::ModelConfig c;
  c.alignment_heads = {{0, 0}};
  c.lang_ids = {id_of("<|en|>"), id_of("<|zh|>")};
  c.suppress_ids_begin = {id_of("Ġ"), ids().eot};
  return c;
}

speech::Transcript run(ScriptedSource& source, double seconds, speech::TranscribeOptions o = {}) {
  static const speech::ModelConfig c = config();
  const dec::ModelFacts facts{vocabulary(), c, 448, 3000, 80};
  if (o.language.empty()) o.language = "en";
  return dec::run_transcription(source, facts, numbered_mel(seconds), o, {});
}

// Puts almost all probability on `token`.
void choose(std::vector<float>& logits, int token) { logits[token] = 40.0f; }

// A script that writes `tokens` after the prompt and then ends the text.
void say(const Call& c, std::vector<float>& logits, const std::vector<int>& tokens) {
  const size_t k = c.sequence.size() - c.generated_from;
  choose(logits, k < tokens.size() ? tokens[k] : ids().eot);
}

}  // namespace

// ---- the rules on one step ----------------------------------------------------------------------

TEST(Rules, TimestampRulesInOrder) {
  const int hello = id_of("Ġhello"), world = id_of("Ġworld");
  const int begin = ids().timestamp_begin;
  struct Case {
    const char* name;
    std::vector<int32_t> sampled;
    std::vector<int> allowed, forbidden;
  };
  const Case cases[] = {
      {"first step: timestamps up to 1 s", {}, {begin, ts(1.0)}, {hello, ids().eot, ts(1.02), ids().no_timestamps}},
      {"lone first timestamp: text next", {ts(0.4)}, {hello, ids().eot}, {ts(0.4), ts(0.6), ids().no_timestamps}},
      {"after text: later timestamps or text", {ts(0.4), hello}, {world, ts(0.42), ids().eot}, {ts(0.4), ts(0.2)}},
      {"text then timestamp: the end, the same or a later timestamp",
       {ts(0.4), hello, ts(1.0)},
       {ts(1.0), ts(2.0), ids().eot},
       {hello, world, ts(0.98)}},
      {"a closed pair: text next", {ts(0.4), hello, ts(1.0), ts(1.0)}, {world}, {ts(1.0), ts(2.0)}},
  };
  dec::RuleOptions o;
  o.suppress = {world + 100};
  o.suppress_begin = {id_of("Ġ"), ids().eot};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(vocabulary().size(), 0.0f);
    // Text likelier than all timestamps together, so the last rule stays out of the way.
    for (int i = 0; i < begin; ++i) logits[i] = 12.0f;
    dec::apply_rules(logits, c.sampled, ids(), o);
    for (int id : c.allowed) EXPECT_GT(logits[id], NEG_INF) << vocabulary().token(id);
    for (int id : c.forbidden) EXPECT_EQ(logits[id], NEG_INF) << vocabulary().token(id);
    EXPECT_EQ(logits[world + 100], NEG_INF);
  }
}

TEST(Rules, TimestampsWinWhenTogetherLikelierThanAnyText) {
  std::vector<float> logits(vocabulary().size(), 0.0f);
  logits[id_of("Ġhello")] = 5.0f;  // the best text token, but 1501 timestamps at 0 outweigh it
  const std::vector<int32_t> sampled = {ts(0.0), id_of("Ġworld")};
  dec::apply_rules(logits, sampled, ids(), {});
  EXPECT_EQ(logits[id_of("Ġhello")], NEG_INF);
  EXPECT_GT(logits[ts(0.5)], NEG_INF);
  logits.assign(logits.size(), 0.0f);
  logits[id_of("Ġhello")] = 9.0f;  // now likelier than their sum (log 1500 = 7.3)
  dec::apply_rules(logits, sampled, ids(), {});
  EXPECT_GT(logits[id_of("Ġhello")], NEG_INF);
}

TEST(Rules, NonSpeechTokensComeFromTheVocabulary) {
  const std::vector<int> got = dec::non_speech_tokens(vocabulary());
  for (const char* t : {"Ġ-", "Ġ'", "<<", "Ġ(", "(", "#", "Ġ♪"}) EXPECT_TRUE(std::count(got.begin(), got.end(), id_of(t))) << t;
  EXPECT_FALSE(std::count(got.begin(), got.end(), id_of("Ġhello")));
  EXPECT_FALSE(std::count(got.begin(), got.end(), id_of("a")));
  const std::vector<int> requested = {-1, 7};
  const std::vector<int> all = dec::suppressed_tokens(requested, vocabulary());
  for (int id : {7, ids().transcribe, ids().translate, ids().sot, ids().sot_prev, ids().sot_lm, ids().no_speech})
    EXPECT_TRUE(std::count(all.begin(), all.end(), id)) << id;
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// ---- segments and seeking -----------------------------------------------------------------------

TEST(WindowLoop, SegmentsAreCutAtTimestampPairsAndTheLoopSeeks) {
  const int hello = id_of("Ġhello"), world = id_of("Ġworld"), the = id_of("Ġthe");
  struct Case {
    const char* name;
    std::vector<int> first_window;
    std::vector<std::pair<double, double>> segments;  // of the first window
    int64_t next_seek;
  };
  const Case cases[] = {
      // Ends with [text, timestamp]: both segments are complete, the next window follows this one.
      {"single timestamp ending", {ts(0), hello, ts(1), ts(1), world, ts(2.5)}, {{0, 1}, {1, 2.5}}, 3000},
      // The text after the last pair never closed: the next window starts where the last
      // complete segment ended.
      {"unfinished tail", {ts(0), hello, ts(1), ts(1.2), world, the}, {{0, 1}}, 100},
      // No pair: one segment up to the last timestamp.
      {"no pair", {ts(0.2), hello, world, ts(4)}, {{0, 4}}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source([&](const Call& call, std::vector<float>& logits) {
      if (call.seek == 0) {
        say(call, logits, c.first_window);
      } else {
        say(call, logits, {ts(0), the, ts(0.5)});
      }
    });
    speech::TranscribeOptions o;
    o.word_timestamps = false;
    const speech::Transcript t = run(source, 40.0, o);
    ASSERT_GE(t.segments.size(), c.segments.size() + 1);
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_DOUBLE_EQ(t.segments[i].start, c.segments[i].first);
      EXPECT_DOUBLE_EQ(t.segments[i].end, c.segments[i].second);
    }
    ASSERT_GE(source.prompts.size(), 2u);
    EXPECT_EQ(std::next(source.prompts.begin())->first, c.next_seek);
    const speech::Segment& next = t.segments[c.segments.size()];
    EXPECT_DOUBLE_EQ(next.start, static_cast<double>(c.next_seek) / 100.0);
    EXPECT_EQ(next.text, " the");
    // The second window's prompt carries the first one's emitted tokens.
    const auto& prompt = std::next(source.prompts.begin())->second;
    EXPECT_EQ(prompt.front(), ids().sot_prev);
  }
}

TEST(WindowLoop, FallsBackOnCompressionRatioAndOnLogProbability) {
  const int hello = id_of("Ġhello"), world = id_of("Ġworld");
  struct Case {
    const char* name;
    std::function<void(const Call&, std::vector<float>&)> first_attempt;
  };
  const Case cases[] = {
      {"repetitive", [&](const Call& c, std::vector<float>& l) {
         std::vector<int> loop = {ts(0)};
         for (int i = 0; i < 60; ++i) loop.push_back(hello);
         loop.push_back(ts(9));
         say(c, l, loop);
       }},
      {"unlikely", [&](const Call& c, std::vector<float>& l) {
         // The chosen tokens barely stand out: average log-probability far below -1.
         const size_t k = c.sequence.size() - c.generated_from;
         const std::vector<int> text = {ts(0), hello, ts(1)};
         l[k < text.size() ? text[k] : ids().eot] = 1.0f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source([&](const Call& call, std::vector<float>& logits) {
      if (call.attempt == 0)
        c.first_attempt(call, logits);
      else
        say(call, logits, {ts(0), world, ts(2)});
    });
    speech::TranscribeOptions o;
    o.word_timestamps = false;
    const speech::Transcript t = run(source, 10.0, o);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].text, " world");
    EXPECT_FLOAT_EQ(t.segments[0].temperature, 0.2f);
    EXPECT_GT(t.segments[0].avg_logprob, -0.1f);
    EXPECT_EQ(source.attempts[0], 2);
  }
}

TEST(WindowLoop, SkipsWindowsWithoutSpeechAndResetsThePromptAfterAHighTemperature) {
  const int hello = id_of("Ġhello"), world = id_of("Ġworld");
  ScriptedSource source([&](const Call& call, std::vector<float>& logits) {
    const bool at_sot = call.sequence.back() == ids().sot;
    if (call.seek == 0) {
      // Silence: <|nospeech|> likely at the start, and nothing likely after.
      if (at_sot) logits[ids().no_speech] = 30.0f;
      const size_t k = call.sequence.size() - call.generated_from;
      logits[k == 0 ? ts(0) : k == 1 ? hello : ids().eot] = 0.5f;
    } else if (call.seek == 3000) {
      // Repetitive until the fourth temperature, 0.6.
      if (call.attempt < 3) {
        std::vector<int> loop = {ts(0)};
        for (int i = 0; i < 60; ++i) loop.push_back(hello);
        say(call, logits, loop);
      } else {
        say(call, logits, {ts(0), world, ts(1)});
      }
    } else {
      say(call, logits, {ts(0), hello, ts(1)});
    }
  });
  speech::TranscribeOptions o;
  o.word_timestamps = false;
  const speech::Transcript t = run(source, 70.0, o);
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(t.segments[0].start, 30.0);
  EXPECT_EQ(t.segments[0].text, " world");
  EXPECT_FLOAT_EQ(t.segments[0].temperature, 0.6f);
  EXPECT_DOUBLE_EQ(t.segments[1].start, 60.0);
  // Silence accepted at once: no fallback for it.
  EXPECT_EQ(source.attempts[0], 1);
  // The window after the 0.6 decode starts without history.
  ASSERT_TRUE(source.prompts.count(6000));
  EXPECT_EQ(source.prompts[6000].front(), ids().sot);
  EXPECT_EQ(source.prompts[3000].front(), ids().sot);
}

TEST(WindowLoop, WordTimesFollowTheAlignmentAndMoveTheSeek) {
  const int hello = id_of("Ġhello"), wor = id_of("Ġwor"), ld = id_of("ld"), comma = id_of(",");
  ScriptedSource source([&](const Call& call, std::vector<float>& logits) {
    if (call.seek == 0)
      say(call, logits, {ts(0), hello, wor, ld, comma, ts(5), ts(5), hello, ts(29), ts(29), hello});
    else
      say(call, logits, {});
  });
  const speech::Transcript t = run(source, 45.0);
  ASSERT_GE(t.segments.size(), 2u);
  const auto& w = t.segments[0].words;
  // The path's rows are the pass positions from <|notimestamps|> (3) on, peaking at 20 frames
  // per position; the path changes rows halfway between peaks, so row i starts at
  // 20 (3 + i) - 10 frames, except the first, which starts the window.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, " hello");
  EXPECT_EQ(w[1].text, " world,");
  EXPECT_NEAR(w[0].start, 0.0, 0.03);
  EXPECT_NEAR(w[0].end, 1.4, 0.03);
  EXPECT_NEAR(w[1].start, 1.4, 0.03);
  EXPECT_NEAR(w[1].end, 2.2, 0.03);
  for (const auto& s : t.segments)
    for (const auto& word : s.words) {
      EXPECT_LE(s.start, word.start);
      EXPECT_LE(word.start, word.end);
      EXPECT_LE(word.end, s.end);
    }
  // The unfinished tail after <|29.00|> is decoded again from the last word's end.
  ASSERT_GE(source.prompts.size(), 2u);
  const int64_t second = std::next(source.prompts.begin())->first;
  EXPECT_EQ(second, std::lround(t.segments[1].words.back().end * 100));
}

// ---- alignment pieces ---------------------------------------------------------------------------

TEST(Alignment, DtwFollowsTheCheapestMonotonicPath) {
  // Cheap cells along 0,0 0,1 1,2 2,2 2,3 (and one tempting cell off it).
  const int rows = 3, cols = 4;
  std::vector<float> cost(rows * cols, 1.0f);
  for (auto [r, c] : std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 2}, {2, 2}, {2, 3}}) cost[r * cols + c] = -1.0f;
  cost[1 * cols + 0] = -0.5f;
  const auto path = dec::dtw(cost, rows, cols);
  const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {1, 2}, {2, 2}, {2, 3}};
  EXPECT_EQ(path, expected);
  // A single row walks right along every frame.
  const std::vector<float> one(5, 0.0f);
  EXPECT_EQ(dec::dtw(one, 1, 5).size(), 5u);
}

TEST(Alignment, MedianFilterMirrorsTheEdges) {
  std::vector<float> x = {5, 1, 9, 2, 8};
  dec::median_filter(x, 1, 5, 3);
  // The last value sees 2, 8 and 2 again (repeating the edge would give 8).
  EXPECT_EQ(x, (std::vector<float>{1, 5, 2, 8, 2}));
}

TEST(Alignment, WordsGroupBySpacesOrByCharacters) {
  std::vector<std::string> words;
  std::vector<std::vector<int32_t>> tokens;
  const std::vector<int32_t> english = {id_of("Ġhello"), id_of("Ġwor"), id_of("ld"), id_of(","), id_of("Ġthe"), ids().eot};
  dec::split_words(english, vocabulary(), "en", words, tokens);
  EXPECT_EQ(words, (std::vector<std::string>{" hello", " world", ",", " the", "<|endoftext|>"}));
  EXPECT_EQ(tokens[1], (std::vector<int32_t>{id_of("Ġwor"), id_of("ld")}));
  // 你好 as six byte tokens: split where each character is complete.
  const std::vector<int32_t> chinese = {0xE4, 0xBD, 0xA0, 0xE5, 0xA5, 0xBD, ids().eot};
  dec::split_words(chinese, vocabulary(), "zh", words, tokens);
  EXPECT_EQ(words, (std::vector<std::string>{"你", "好", "<|endoftext|>"}));
  EXPECT_EQ(tokens[0].size(), 3u);
  // The same bytes in a space-delimited language stay one word.
  dec::split_words(chinese, vocabulary(), "en", words, tokens);
  EXPECT_EQ(words.front(), "你好");
}

TEST(Alignment, WordTimesComeFromRowStarts) {
  const std::vector<int32_t> text = {id_of("Ġhello"), id_of("Ġwor"), id_of("ld")};
  // Rows 0-3 (three text tokens and the end) start at frames 0, 10, 30, 40.
  const std::vector<std::pair<int, int>> path = {{0, 0}, {0, 5}, {1, 10}, {1, 20}, {2, 30}, {3, 40}, {3, 49}};
  const std::vector<float> probs = {0.5f, 0.2f, 0.4f};
  const auto words = dec::time_words(path, text, probs, vocabulary(), "en");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, " hello");
  EXPECT_DOUBLE_EQ(words[0].start, 0.0);
  EXPECT_DOUBLE_EQ(words[0].end, 0.2);
  EXPECT_DOUBLE_EQ(words[1].start, 0.2);
  EXPECT_DOUBLE_EQ(words[1].end, 0.8);
  EXPECT_FLOAT_EQ(words[1].probability, 0.3f);
}

TEST(Alignment, PunctuationMergesAndSentenceEndsAreClamped) {
  auto word = [](std::string w, double s, double e) { return dec::WordTiming{std::move(w), {1}, s, e, 1.0f}; };
  std::vector<dec::WordTiming> words = {word(" (", 0, 0.1), word("hello", 0.1, 0.4), word(")", 0.4, 0.5),
                                        word(" world", 0.5, 0.8), word(",", 0.8, 0.9), word(" ok", 0.9, 1.2)};
  dec::merge_punctuations(words, "\"'“¿([{-", "\"'.。,，!！?？:：”)]}、");
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.word);
  EXPECT_EQ(texts, (std::vector<std::string>{"", " (hello)", "", " world,", "", " ok"}));
  EXPECT_EQ(words[1].tokens.size(), 3u);
  EXPECT_TRUE(words[0].tokens.empty());

  // Median of the non-zero durations 0.2, 0.2, 0.3, 3 is 0.25: longest word 0.5.
  std::vector<dec::WordTiming> s = {word(" a", 0, 0.2), word(".", 0.2, 3.2), word(" b", 3.2, 3.4), word(" c", 3.4, 3.7)};
  const auto [median, max_duration] = dec::clamp_sentence_ends(s);
  EXPECT_DOUBLE_EQ(median, 0.25);
  EXPECT_DOUBLE_EQ(max_duration, 0.5);
  EXPECT_DOUBLE_EQ(s[1].end, 0.7);  // the full stop itself is cut short
  std::vector<dec::WordTiming> after = {word(" a", 0, 0.2), word(".", 0.2, 0.4), word(" b", 0.4, 3.4), word(" c", 3.4, 3.6)};
  dec::clamp_sentence_ends(after);
  EXPECT_NEAR(after[2].start, 3.4 - 2 * 0.2, 1e-9);  // the word after it starts later
}

TEST(Softmax, OverPartOfTheLogits) {
  struct Case {
    const char* what;
    std::vector<float> logits;
    float temperature;
  };
  const Case cases[] = {
      {"plain", {1.0f, 2.0f, 3.0f, -1.0f}, 1.0f},
      {"-inf entries weigh nothing", {0.5f, NEG_INF, 2.0f, NEG_INF}, 1.0f},
      {"logits whose exp overflows a float", {1000.0f, 999.0f, 990.0f}, 1.0f},
      {"logits whose exp underflows", {-1000.0f, -1001.0f}, 1.0f},
      {"a temperature sharpens", {1.0f, 2.0f, 3.0f}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dec::PartialSoftmax<double> softmax(c.logits, c.temperature);
    long double top = NEG_INF, sum = 0;
    for (float x : c.logits) top = std::max<long double>(top, x);
    for (float x : c.logits) sum += std::exp((x - top) / c.temperature);
    EXPECT_NEAR(softmax.log_sum_exp(), top + std::log(sum), 1e-9);
    double total = 0;
    for (float x : c.logits) {
      const double expected = std::exp((x - top) / c.temperature) / sum;
      if (c.temperature == 1.0f) {
        EXPECT_NEAR(softmax.probability(x), expected, 1e-7);
      }
      EXPECT_NEAR(softmax.weight(x) / softmax.sum(), expected, 1e-12);
      total += softmax.weight(x) / softmax.sum();
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
  }

  // A list of ids takes the entries it names, in its order.
  const std::vector<float> logits = {5.0f, 1.0f, 9.0f, 2.0f};
  const std::vector<int> ids = {3, 1};
  const dec::PartialSoftmax<double> chosen(ids | std::views::transform([&](int id) { return logits[id]; }));
  EXPECT_EQ(chosen.top(), 2.0f);
  EXPECT_NEAR(chosen.probability(logits[3]), 1.0 / (1.0 + std::exp(-1.0)), 1e-7);

  // Nothing left to weigh (every timestamp disabled): the sum is 0, not NaN.
  const std::vector<float> none = {NEG_INF, NEG_INF};
  const dec::PartialSoftmax<float> empty(none);
  EXPECT_EQ(empty.top(), NEG_INF);
  EXPECT_EQ(empty.sum(), 0.0);
  EXPECT_EQ(dec::PartialSoftmax<float>(std::span<const float>()).sum(), 0.0);
}
