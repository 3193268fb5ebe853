#include "app/highlights/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_map>

#include "app/config.h"
#include "app/highlights/ordinary_words.h"
#include "app/utils/ascii.h"
#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

// --- tuning -----------------------------------------------------------------------------------

constexpr double LEAD_IN_SECONDS = 0.3;  // room before the first word and after the last
constexpr double PAUSE_BREAK_SECONDS = 0.4;  // unpunctuated text: a pause this long ends a thought
constexpr double SHORT_PAUSE_SECONDS = 0.2;  // ... and a shorter one where the recogniser breaks
constexpr double LONG_THOUGHT_SECONDS = 20.0;  // unpunctuated thoughts longer than this are split
constexpr double REACTION_GAP_SECONDS = 1.5;   // a loud stretch this soon after words is a reaction
constexpr double REACTION_MAX_SECONDS = 6.0;   // ... kept in the clip up to this long
constexpr double ONE_BREATH_SECONDS = 35.0;
constexpr double PARAGRAPH_PAUSE_SECONDS = 1.2;
constexpr double MIN_KEPT_SCORE = 30.0;      // moments below this are not worth a clip
constexpr double KEPT_SHARE_OF_BEST = 0.55;  // nor those far below the video's best
constexpr double SPIKE_LEAD_SECONDS = 2.0;   // spike-only moments start this long before a spike
constexpr double SPIKE_TAIL_SECONDS = 3.0;   // ... and end this long after the last one
constexpr double LOUD_Z_SCALE = 4.0;
constexpr size_t MAX_SENTENCES_PER_MOMENT = 64;
constexpr size_t MAX_ENDS_PER_START = 16;
constexpr size_t MAX_TITLE_CODE_POINTS = 60;

// --- words ------------------------------------------------------------------------------------

bool _is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool _is_mark(char32_t cp) { return cp == U'!' || cp == U'?' || cp == U'\uFF01' || cp == U'\uFF1F'; }

bool _is_sentence_end(char32_t cp) {
  return cp == U'.' || _is_mark(cp) || cp == U'\u2026' || cp == U'\u3002';
}

bool _is_closing(char32_t cp) {
  return cp == U'"' || cp == U'\'' || cp == U')' || cp == U']' || cp == U'\u201D' ||
         cp == U'\u2019' || cp == U'\u00BB' || cp == U'\u300D' || cp == U'\u300F';
}

bool _is_clause_end(char32_t cp) {
  return cp == U',' || cp == U';' || cp == U':' || cp == U'\u2013' || cp == U'\u2014' ||
         cp == U'\u3001' || cp == U'\uFF0C';
}

std::vector<char32_t> _code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next_code_point(s, i));
  return out;
}

std::vector<std::string> _tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && _is_space(static_cast<unsigned char>(text[i]))) ++i;
    const size_t b = i;
    while (i < text.size() && !_is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

// The last code point that is not a closing quote or bracket, or 0.
char32_t _final_mark(std::string_view token) {
  const auto cps = _code_points(token);
  for (auto it = cps.rbegin(); it != cps.rend(); ++it)
    if (!_is_closing(*it)) return *it;
  return 0;
}

// Recognition noise that no title or signal should see: "[noise]", "<unk>", "(laughs)".
bool _is_noise(std::string_view raw) {
  return !raw.empty() && (raw.front() == '[' || raw.front() == '<' || raw.front() == '(') &&
         (raw.back() == ']' || raw.back() == '>' || raw.back() == ')');
}

struct Token {
  double start = 0.0;
  double end = 0.0;
  std::string raw;    // as recognised, without surrounding white space
  std::string lower;  // letters, digits and inner apostrophes, lower case (ASCII folding)
  bool sentence_end = false;
  bool question = false;
  bool exclaim = false;
  bool clause_end = false;
  bool segment_end = false;  // the recogniser's own break
};

std::string _lower_word(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const size_t at = i;
    const char32_t cp = utf8_next_code_point(raw, i);
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if (std::isalnum(static_cast<unsigned char>(c)))
        out += ascii_lower(c);
      else if ((c == '\'' || c == '%') && !out.empty())
        out += c;
    } else if (cp == U'\u2019' && !out.empty()) {
      out += '\'';
    } else if (!_is_closing(cp) && !_is_sentence_end(cp) && !_is_clause_end(cp) &&
               cp != U'\u201C' && cp != U'\u00AB' && cp != U'\u00BF' && cp != U'\u00A1') {
      out.append(raw.substr(at, i - at));
    }
  }
  while (!out.empty() && out.back() == '\'') out.pop_back();
  return out;
}

Token _token(double start, double end, std::string raw) {
  Token t;
  t.start = start;
  t.end = end;
  t.lower = _lower_word(raw);
  const char32_t last = _final_mark(raw);
  t.sentence_end = _is_sentence_end(last);
  t.question = last == U'?' || last == U'\uFF1F';
  t.exclaim = last == U'!' || last == U'\uFF01';
  t.clause_end = _is_clause_end(last);
  t.raw = std::move(raw);
  return t;
}

// The spoken words in time order: the recogniser's own word times where the segment has them,
// otherwise the segment's text spread over its time by length.
std::vector<Token> _words(const HighlightRequest& request, double duration) {
  struct Seg {
    double start, end;
    const TranscriptSegment* src;
  };
  std::vector<Seg> segs;
  for (const auto& s : request.segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end)) continue;
    const double a = std::max(0.0, s.start);
    if (a >= duration) continue;
    segs.push_back({a, std::min(duration, std::max(a, s.end)), &s});
  }
  std::stable_sort(segs.begin(), segs.end(), [](const Seg& x, const Seg& y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  std::vector<Token> out;
  // Text without word times (a segment's, or a "word" that holds several) spread over its time
  // by length.
  const auto spread = [&out](const std::string& text, double start, double end) {
    auto tokens = _tokens(text);
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(),
                                [](const std::string& t) { return _is_noise(t); }),
                 tokens.end());
    size_t chars = 0;
    for (const auto& t : tokens) chars += t.size() + 1;
    double at = start;
    const double per_char = chars ? (end - start) / static_cast<double>(chars) : 0.0;
    for (size_t k = 0; k < tokens.size(); ++k) {
      const double len = per_char * static_cast<double>(tokens[k].size() + 1);
      // A small gap after each word keeps word ends and starts apart, as a recogniser's are;
      // the last word ends with the text.
      const double until = k + 1 == tokens.size() ? end : at + len * 0.9;
      out.push_back(_token(at, until, std::move(tokens[k])));
      at += len;
    }
  };
  for (const auto& seg : segs) {
    const size_t before = out.size();
    bool usable_words = !seg.src->words.empty();
    for (const auto& w : seg.src->words)
      if (!std::isfinite(w.start) || !std::isfinite(w.end)) usable_words = false;
    if (usable_words) {
      for (const auto& w : seg.src->words) {
        const std::string raw(strip_whitespace(w.text));
        if (raw.empty() || _is_noise(raw)) continue;
        const double a = std::clamp(w.start, seg.start, seg.end);
        const double b = std::clamp(w.end, a, seg.end);
        // Edited captions may join words into one ("damn there").
        if (raw.find_first_of(" \t\n") != std::string::npos)
          spread(raw, a, b);
        else
          out.push_back(_token(a, b, raw));
      }
    } else {
      spread(seg.src->text, seg.start, seg.end);
    }
    if (out.size() > before) out.back().segment_end = true;
  }
  // Overlapping segments from a recogniser: keep time order so every gap is non-negative.
  std::stable_sort(out.begin(), out.end(),
                   [](const Token& x, const Token& y) { return x.start < y.start; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].start < out[i - 1].end) out[i - 1].end = std::max(out[i - 1].start, out[i].start);
  return out;
}

// --- word lists -------------------------------------------------------------------------------

template <size_t N>
bool _in(const char* const (&list)[N], std::string_view w) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return w == x; });
}

const char* const NUMBER_WORDS[] = {
    "two",      "three",    "four",     "five",      "six",       "seven",    "eight",
    "nine",     "ten",      "eleven",   "twelve",    "thirteen",  "fourteen", "fifteen",
    "sixteen",  "seventeen", "eighteen", "nineteen", "twenty",    "thirty",   "forty",
    "fifty",    "sixty",    "seventy",  "eighty",    "ninety",    "hundred",  "thousand",
    "million",  "billion",  "percent",  "half",      "dozen",     "double",   "triple",
    "twice"};
const char* const LIST_WORDS[] = {"first",   "second",  "third",  "firstly", "secondly",
                                  "finally", "lastly",  "next"};
const char* const LIST_NOUNS[] = {"things", "ways",   "reasons", "steps",   "tips",    "lessons",
                                  "rules",  "habits", "mistakes", "questions", "ideas", "signs"};
const char* const STRONG_WORDS[] = {
    "amazing",   "incredible", "insane",    "crazy",     "terrible",  "horrible",  "awful",
    "love",      "loved",      "hate",      "hated",     "afraid",    "scared",    "terrified",
    "furious",   "angry",      "shocked",   "shocking",  "surprised", "stunned",   "cried",
    "crying",    "laughed",    "laughing",  "hopeless",  "miserable", "ashamed",   "proud",
    "thrilled",  "devastated", "heartbroken", "brilliant", "worst",   "best",      "never",
    "nobody",    "everything", "disaster",  "failure",   "dangerous", "beautiful", "shaking",
    "panic",     "desperate",  "unbelievable", "wow",    "wrong",     "cruelty",   "broke",
    "fire",      "fired",      "quit",      "died",      "dead",      "lost",      "secret",
    "truth",     "honestly",   "literally", "absolutely", "completely", "strange",  "weird",
    "free",      "exhausted",  "warning",   "mistake",   "mistakes",  "fail",      "fails",
    "god",       "whoa",       "believe",   "unreal",    "ridiculous"};
const char* const FILLER_WORDS[] = {"um", "uh", "erm", "er", "hmm", "mm", "ah", "uhm", "umm",
                                    "basically", "whatever", "anyway", "yeah", "okay", "ok",
                                    "gonna", "stuff"};
const char* const GREETING_WORDS[] = {"welcome", "hello", "hi", "hey", "subscribe", "bye",
                                      "goodbye", "sponsored", "sponsor", "description",
                                      "thanks", "channel"};
const char* const CONTEXT_STARTS[] = {"he",  "she",   "they", "him",   "her",  "them",  "it",
                                      "that", "this", "those", "these", "his", "their", "its"};
const char* const LINK_STARTS[] = {"and", "but", "so", "because", "or", "then", "also", "well"};
const char* const QUESTION_STARTS[] = {"do", "does", "did", "is", "are", "can", "could",
                                       "would", "should", "have", "has", "will", "was"};
const char* const WEAK_ENDINGS[] = {"a",    "an",    "the",  "and",   "or",    "but",  "to",
                                    "of",   "in",    "on",   "at",    "for",   "with", "so",
                                    "that", "my",    "your", "is",    "was",   "i",    "if",
                                    "as",   "by",    "from", "than",  "because", "are", "be",
                                    "their", "our",  "his",  "her",   "its",   "very", "just",
                                    "when", "which", "who",  "were",  "will",  "would", "not",
                                    "no",   "this",  "these", "those", "into", "about", "we",
                                    "you",  "they",  "he",   "she",   "it",    "been", "had",
                                    "have", "has",   "can",  "do",    "did",   "does", "then"};
const char* const TITLE_DROP_LEADING[] = {"so", "and", "but", "well", "okay", "ok", "now", "then",
                                          "yeah", "anyway", "um", "uh", "like", "right"};

bool _is_filler_at(const std::vector<Token>& w, size_t i) {
  const std::string& x = w[i].lower;
  if (_in(FILLER_WORDS, x)) return true;
  // "like" and "you know", "i mean", "kind of", "sort of" as verbal padding.
  if (x == "like") return w[i].clause_end || (i > 0 && w[i - 1].clause_end);
  if (i + 1 < w.size()) {
    const std::string& y = w[i + 1].lower;
    if ((x == "you" && y == "know") || (x == "i" && y == "mean") ||
        ((x == "kind" || x == "sort") && y == "of") || (x == "i" && y == "guess"))
      return true;
  }
  if (i > 0) {
    const std::string& p = w[i - 1].lower;
    if ((p == "you" && x == "know") || (p == "i" && x == "mean") ||
        ((p == "kind" || p == "sort") && x == "of") || (p == "i" && x == "guess"))
      return true;
  }
  return false;
}

bool _is_number(std::string_view w) {
  if (w.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(w.front()))) return true;
  return _in(NUMBER_WORDS, w);
}

// --- thoughts: sentences, or pause-bounded stretches where there is no punctuation ------------

struct Thought {
  size_t first = 0;  // word indices [first, last]
  size_t last = 0;
  double start = 0.0;  // first word's start, last word's end
  double end = 0.0;
  int words = 0;
  bool question = false;
  bool exclaim = false;
  int numbers = 0;
  bool list = false;
  bool turn = false;
  int strong = 0;
  bool claim = false;
  int you = 0;
  int filler = 0;
  bool greeting = false;
  bool needs_context = false;
  bool links_back = false;
  double topic = 0.0;   // summed weight of the video's own topic words
  std::string topic_word;  // its strongest one
  double loud_z = 0.0;  // a raised voice: spikes over its words
  double reaction_z = 0.0;  // laughter or applause right after it
  double reaction_end = 0.0;
  double rate = 0.0;  // words per second
  bool after_break = false;  // a long pause (not a reaction) comes before it: a new paragraph
};

bool _phrase_at(const std::vector<Token>& w, size_t i, size_t last,
                std::initializer_list<const char*> phrase) {
  size_t k = i;
  for (const char* p : phrase) {
    if (k > last || w[k].lower != p) return false;
    ++k;
  }
  return true;
}

void _text_signals(const std::vector<Token>& w, Thought& t, bool punctuated) {
  t.words = static_cast<int>(t.last - t.first + 1);
  const Token& final_word = w[t.last];
  t.question = final_word.question;
  t.exclaim = final_word.exclaim;
  if (!punctuated) {
    // Without punctuation a question shows in its opening words.
    size_t k = t.first;
    while (k < t.last && (_in(LINK_STARTS, w[k].lower) || _is_filler_at(w, k))) ++k;
    const std::string& a = w[k].lower;
    const std::string b = k + 1 <= t.last ? w[k + 1].lower : "";
    const bool wh = a == "what" || a == "why" || a == "how" || a == "where" || a == "who" || a == "which";
    const bool pronoun = b == "you" || b == "we" || b == "i" || b == "it" || b == "there" || b == "they";
    t.question = (wh && (_in(QUESTION_STARTS, b) || pronoun || b == "much" || b == "many" ||
                         b == "about" || b == "if" || b == "actually")) ||
                 (!wh && _in(QUESTION_STARTS, a) && pronoun);
  }
  for (size_t i = t.first; i <= t.last; ++i) {
    const std::string& x = w[i].lower;
    if (_is_number(x)) ++t.numbers;
    if (_in(LIST_WORDS, x) && (i == t.first || w[i - 1].clause_end || w[i - 1].sentence_end))
      t.list = true;
    if (_is_number(x) && i + 1 <= t.last && _in(LIST_NOUNS, w[i + 1].lower)) t.list = true;
    if (_in(STRONG_WORDS, x)) ++t.strong;
    if (x == "you" || x == "your" || x == "you're" || x == "yourself") ++t.you;
    if (_is_filler_at(w, i)) ++t.filler;
    if (_in(GREETING_WORDS, x)) t.greeting = true;
    if (_phrase_at(w, i, t.last, {"but", "then"}) || _phrase_at(w, i, t.last, {"turns", "out"}) ||
        _phrase_at(w, i, t.last, {"turned", "out"}) || x == "suddenly" || x == "realised" ||
        x == "realized" || _phrase_at(w, i, t.last, {"that's", "when"}) ||
        _phrase_at(w, i, t.last, {"until", "one"}) || _phrase_at(w, i, t.last, {"but", "when"}) ||
        _phrase_at(w, i, t.last, {"it", "was", "only"}) || _phrase_at(w, i, t.last, {"out", "of", "nowhere"}))
      t.turn = true;
    if (_phrase_at(w, i, t.last, {"i", "think"}) || _phrase_at(w, i, t.last, {"i", "believe"}) ||
        _phrase_at(w, i, t.last, {"the", "truth"}) || _phrase_at(w, i, t.last, {"the", "problem"}) ||
        _phrase_at(w, i, t.last, {"here's", "the"}) || _phrase_at(w, i, t.last, {"the", "point"}) ||
        _phrase_at(w, i, t.last, {"has", "to", "stop"}) || _phrase_at(w, i, t.last, {"it", "is", "not"}) ||
        _phrase_at(w, i, t.last, {"that", "is", "not"}) || _phrase_at(w, i, t.last, {"the", "key"}) ||
        _phrase_at(w, i, t.last, {"remember", "this"}) || _phrase_at(w, i, t.last, {"the", "real"}) ||
        _phrase_at(w, i, t.last, {"the", "secret"}) || _phrase_at(w, i, t.last, {"here's", "what"}) ||
        _phrase_at(w, i, t.last, {"the", "uncomfortable"}) || _phrase_at(w, i, t.last, {"you", "are", "not"}) ||
        _phrase_at(w, i, t.last, {"you", "should"}) || _phrase_at(w, i, t.last, {"we", "should"}) ||
        _phrase_at(w, i, t.last, {"i'd", "rather"}) || _phrase_at(w, i, t.last, {"the", "only"}))
      t.claim = true;
    if (_phrase_at(w, i, t.last, {"thank", "you"}) || _phrase_at(w, i, t.last, {"thanks", "for"}) ||
        _phrase_at(w, i, t.last, {"good", "morning"}) || _phrase_at(w, i, t.last, {"see", "you"}) ||
        _phrase_at(w, i, t.last, {"my", "time"}) || _phrase_at(w, i, t.last, {"that's", "all"}))
      t.greeting = true;
  }
  const std::string& opener = w[t.first].lower;
  t.needs_context = _in(CONTEXT_STARTS, opener);
  t.links_back = _in(LINK_STARTS, opener);
  const double len = t.end - t.start;
  t.rate = len > 0 ? t.words / len : 0.0;
}

// Thoughts over the words: sentences where the text is punctuated, pause-bounded stretches
// where it is not. A thought longer than `hi` is split at its longest pauses so that every
// moment can still be cut between words.
std::vector<Thought> _thoughts(const std::vector<Token>& w, bool punctuated, double hi) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t first = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const bool last = i + 1 == w.size();
    const double gap = last ? 0.0 : w[i + 1].start - w[i].end;
    bool brk = last;
    if (punctuated)
      brk = brk || w[i].sentence_end;
    else
      // The recogniser's own breaks count where they fall in a pause: one that only caps an
      // utterance's length can fall between fluent words.
      brk = brk || gap >= PAUSE_BREAK_SECONDS || (w[i].segment_end && gap >= SHORT_PAUSE_SECONDS) ||
            w[i].sentence_end;
    if (brk) {
      spans.push_back({first, i});
      first = i + 1;
    }
  }
  // Split what is too long, at the longest pause inside, preferring clause marks.
  const double limit = punctuated ? hi : std::min(hi, LONG_THOUGHT_SECONDS);
  std::vector<std::pair<size_t, size_t>> out;
  std::vector<std::pair<size_t, size_t>> todo(spans.rbegin(), spans.rend());
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (b == a || w[b].end - w[a].start <= limit) {
      out.push_back({a, b});
      continue;
    }
    size_t cut = a;
    double best = -1.0;
    for (size_t k = a; k < b; ++k) {
      const double gap = w[k + 1].start - w[k].end + (w[k].clause_end ? 1.0 : 0.0) +
                         (w[k].segment_end ? 0.5 : 0.0);
      if (gap > best) {
        best = gap;
        cut = k;
      }
    }
    todo.push_back({cut + 1, b});
    todo.push_back({a, cut});
  }
  std::vector<Thought> thoughts;
  thoughts.reserve(out.size());
  for (const auto& [a, b] : out) {
    Thought t;
    t.first = a;
    t.last = b;
    t.start = w[a].start;
    t.end = w[b].end;
    _text_signals(w, t, punctuated);
    thoughts.push_back(std::move(t));
  }
  return thoughts;
}

// Words frequent in this video and rare in ordinary English: what the video is about.
void _topic_signals(const std::vector<Token>& w, std::vector<Thought>& thoughts) {
  std::unordered_map<std::string, int> counts;
  for (const auto& t : w)
    if (t.lower.size() >= 4) ++counts[t.lower];
  const double total = static_cast<double>(std::max<size_t>(1, w.size()));
  std::unordered_map<std::string, double> weight;
  for (const auto& [word, n] : counts) {
    if (n < 3) continue;
    const double here = 1e6 * n / total;
    const double ordinary = std::max(ordinary_per_million(word), 2.0);
    const double lift = std::log10(here / ordinary);
    if (lift >= 1.5) weight[word] = std::min(1.0, (lift - 1.0) / 2.0);
  }
  for (auto& t : thoughts) {
    double best = 0.0;
    for (size_t i = t.first; i <= t.last; ++i) {
      const auto it = weight.find(w[i].lower);
      if (it == weight.end()) continue;
      t.topic += it->second;
      if (it->second > best || (it->second == best && w[i].lower < t.topic_word)) {
        best = it->second;
        t.topic_word = w[i].lower;
      }
    }
  }
}

struct Spike {
  double start = 0.0;
  double end = 0.0;
  double z = 0.0;
};

std::vector<Spike> _spikes(const HighlightRequest& request, double duration) {
  std::vector<Spike> out;
  for (const auto& s : request.spikes) {
    if (!std::isfinite(s.start_time) || !std::isfinite(s.end_time) || !std::isfinite(s.z_score))
      continue;
    Spike sp;
    sp.start = std::max(0.0, s.start_time);
    if (sp.start >= duration) continue;
    sp.end = std::min(duration, std::max(sp.start, s.end_time));
    sp.z = std::max(0.0, s.z_score);
    out.push_back(sp);
  }
  std::stable_sort(out.begin(), out.end(), [](const Spike& a, const Spike& b) {
    return a.start != b.start ? a.start < b.start : a.z > b.z;
  });
  return out;
}

// A loud stretch over a thought's words is a raised voice; one that starts in the silence
// right after it is the room reacting (laughter, applause).
void _sound_signals(const std::vector<Token>& w, const std::vector<Spike>& spikes,
                    std::vector<Thought>& thoughts) {
  size_t k = 0;
  for (auto& t : thoughts) {
    const double next_word = t.last + 1 < w.size() ? w[t.last + 1].start : 1e300;
    while (k < spikes.size() && spikes[k].end <= t.start) ++k;
    for (size_t j = k; j < spikes.size() && spikes[j].start < next_word + 0.5; ++j) {
      const Spike& s = spikes[j];
      const bool after = s.start >= t.end - 0.75 && s.start <= t.end + REACTION_GAP_SECONDS &&
                         next_word - t.end >= 1.0;
      if (after) {
        if (s.z > t.reaction_z) {
          t.reaction_z = s.z;
          t.reaction_end = std::min({s.end, next_word - 0.05, t.end + REACTION_MAX_SECONDS});
        }
      } else if (s.start < t.end && s.end > t.start) {
        t.loud_z = std::max(t.loud_z, s.z);
      }
    }
  }
}

// A long pause between thoughts, not filled by the room's reaction, is where a speaker moves
// on: a moment reads best when it starts and ends at such breaks and does not run across one.
void _paragraph_breaks(std::vector<Thought>& thoughts) {
  for (size_t k = 0; k < thoughts.size(); ++k) {
    if (k == 0) {
      thoughts[k].after_break = true;
      continue;
    }
    const Thought& prev = thoughts[k - 1];
    thoughts[k].after_break =
        prev.reaction_z == 0 && thoughts[k].start - prev.end >= PARAGRAPH_PAUSE_SECONDS;
  }
}

// --- moments ----------------------------------------------------------------------------------

struct Range {
  double lo = 0.0;
  double hi = 0.0;
};

struct Candidate {
  size_t first = 0;  // thoughts [first, last]
  size_t last = 0;
  double a = 0.0;
  double b = 0.0;
  double padding = 0.0;  // silence added to reach the shortest length
  double raw = 0.0;
  double score = 0.0;
};

struct Context {
  double duration = 0.0;
  bool punctuated = false;
  std::vector<Token> words;
  std::vector<Thought> thoughts;
  std::vector<Spike> spikes;
  double typical_rate = 0.0;
};

// The moment's edges: a little room before the first word and after the last, never into a
// neighbouring word (the gap is shared at its middle), more after only for a reaction.
std::pair<double, double> _edges(const Context& c, size_t first, size_t last, bool keep_reaction) {
  const Thought& t0 = c.thoughts[first];
  const Thought& t1 = c.thoughts[last];
  double a = t0.start - LEAD_IN_SECONDS;
  if (t0.first > 0) a = std::max(a, (c.words[t0.first - 1].end + t0.start) / 2);
  double b = t1.end + LEAD_IN_SECONDS;
  if (t1.last + 1 < c.words.size()) b = std::min(b, (t1.end + c.words[t1.last + 1].start) / 2);
  if (keep_reaction && t1.reaction_z > 0) b = std::max(b, t1.reaction_end);
  return {std::max(0.0, a), std::min(c.duration, b)};
}

// A moment too short for the limits grows into the silence around it, never over words.
bool _fit_length(const Context& c, size_t first, size_t last, const Range& r, double& a, double& b) {
  if (b - a >= r.lo) return true;
  const Thought& t0 = c.thoughts[first];
  const Thought& t1 = c.thoughts[last];
  const double room_after = t1.last + 1 < c.words.size() ? c.words[t1.last + 1].start : c.duration;
  const double room_before = t0.first > 0 ? c.words[t0.first - 1].end : 0.0;
  b = std::min(room_after, a + r.lo);
  if (b - a < r.lo) a = std::max(room_before, b - r.lo);
  return b - a >= r.lo - 1e-9;
}

double _saturate(double x, double scale) { return 1.0 - std::exp(-x / scale); }

struct Score {
  double raw = 0.0;
  bool qa = false, list = false, turn = false, claim = false, reaction = false, loud = false;
  bool address = false, fast = false, topic = false, filler_heavy = false, needs_context = false;
  int numbers = 0;
  int strong = 0;
  int exclaims = 0;
  double peak_z = 0.0;
  std::string topic_word;
};

// What a moment's thoughts add up to, beside the signals Score keeps.
struct Tally {
  int words = 0, filler = 0, plain_words = 0, you = 0, greeting_words = 0, breaks = 0;
  bool question_seen = false;
  double best_topic_thought = 0.0;
};

Tally _tally(const Context& c, size_t first, size_t last, double b, Score& s) {
  Tally n;
  for (size_t k = first; k <= last; ++k) {
    const Thought& t = c.thoughts[k];
    n.words += t.words;
    n.filler += t.filler;
    n.you += t.you;
    if (t.greeting) n.greeting_words += t.words;
    s.numbers += t.numbers;
    s.strong += t.strong;
    s.exclaims += t.exclaim;
    s.list = s.list || t.list;
    s.turn = s.turn || t.turn;
    s.claim = s.claim || t.claim;
    // The answer must follow its question directly, and the question open the moment or come
    // right after its first thought.
    if (n.question_seen && !t.question && t.words >= 2 && c.thoughts[k - 1].question) s.qa = true;
    if (t.question && t.words >= 3 && k < last && k <= first + 1) n.question_seen = true;
    if (k > first && t.after_break) ++n.breaks;
    if (t.loud_z > 0) {
      s.loud = true;
      s.peak_z = std::max(s.peak_z, t.loud_z);
    }
    if (t.reaction_z > 0 && t.reaction_end <= b + 1e-9) {
      s.reaction = true;
      s.peak_z = std::max(s.peak_z, t.reaction_z);
    }
    if (t.topic > n.best_topic_thought) {
      n.best_topic_thought = t.topic;
      s.topic_word = t.topic_word;
    }
    const bool plain = !t.question && !t.numbers && !t.list && !t.turn && !t.strong && !t.claim &&
                       t.you == 0 && t.topic < 0.5 && t.loud_z == 0 && t.reaction_z == 0;
    if (plain || t.greeting) n.plain_words += t.words;
  }
  return n;
}

Score _score(const Context& c, size_t first, size_t last, double a, double b, const Range& r) {
  Score s;
  const Tally n = _tally(c, first, last, b, s);
  const Thought& opener = c.thoughts[first];
  const double length = b - a;
  const double rate = length > 0 ? n.words / length : 0.0;
  s.fast = c.typical_rate > 0 && rate > 1.2 * c.typical_rate && n.words >= 20;
  s.address = n.you >= 2;
  s.topic = n.best_topic_thought >= 1.0;
  s.needs_context = opener.needs_context || opener.links_back;
  const double filler_share = n.words ? static_cast<double>(n.filler) / n.words : 1.0;
  s.filler_heavy = filler_share > 0.06;

  double raw = 0.0;
  raw += s.qa ? 18 : n.question_seen ? 6 : 0;
  raw += s.list ? 14 : 0;
  raw += s.turn ? 13 : 0;
  raw += s.claim ? 10 : 0;
  raw += std::min(s.numbers, 3) * 4.0;
  raw += std::min(s.strong, 4) * 3.5;
  raw += std::min(s.exclaims, 3) * 3.0;
  raw += s.address ? std::min(n.you, 5) * 1.6 : 0;
  raw += s.reaction ? 10 + 6 * _saturate(s.peak_z, LOUD_Z_SCALE) : 0;
  raw += s.loud ? 8 * _saturate(s.peak_z, LOUD_Z_SCALE) : 0;
  // The topic's clearest statement, not every mention of it: only the richest thought counts.
  raw += std::min(2.0, n.best_topic_thought) * 4.0;
  raw += s.fast ? 3 : 0;
  raw += opener.question ? 2 : 0;  // a question is a hook
  raw += opener.after_break ? 4 : 0;
  const bool closes = last + 1 == c.thoughts.size() || c.thoughts[last + 1].after_break ||
                      c.thoughts[last].reaction_z > 0;
  raw += closes ? 4 : 0;
  raw -= 16.0 * n.breaks;
  // What holds the moment back.
  const double plain_share = n.words ? static_cast<double>(n.plain_words) / n.words : 1.0;
  raw *= 1.0 - 0.55 * plain_share;
  raw -= 120.0 * std::min(0.25, filler_share);
  raw -= n.words ? 40.0 * n.greeting_words / n.words : 0.0;
  raw -= opener.needs_context ? 8 : opener.links_back ? 3 : 0;
  // Signals add up over a longer stretch; a moment must earn its length, so that two good
  // moments make two clips rather than one long one.
  const double stretch = r.hi > r.lo ? std::clamp((length - r.lo) / (r.hi - r.lo), 0.0, 1.0) : 0.0;
  if (raw > 0) raw /= 1.0 + 0.9 * stretch;
  s.raw = raw;
  return s;
}

void _candidates(const Context& c, const Range& r, std::vector<Candidate>& out) {
  const size_t n = c.thoughts.size();
  std::vector<Candidate> ends;
  for (size_t i = 0; i < n; ++i) {
    ends.clear();
    for (size_t j = i; j < n && j - i < MAX_SENTENCES_PER_MOMENT; ++j) {
      if (c.thoughts[j].end - c.thoughts[i].start > r.hi) break;
      auto [a, b] = _edges(c, i, j, true);
      if (b - a > r.hi) std::tie(a, b) = _edges(c, i, j, false);
      if (b - a > r.hi) break;
      const double natural = b - a;
      if (!_fit_length(c, i, j, r, a, b)) continue;
      ends.push_back({i, j, a, b, b - a - natural, 0.0, 0.0});
    }
    // Very short thoughts give many ends: keep an even spread, shortest and longest included.
    const size_t m = ends.size();
    const size_t keep = std::min(m, MAX_ENDS_PER_START);
    for (size_t k = 0; k < keep; ++k)
      out.push_back(ends[keep == m ? k : (k * (m - 1)) / (keep - 1)]);
  }
}

// --- reasons and titles -----------------------------------------------------------------------

std::string _fixed1(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

std::string _clock(double seconds) {
  const long long t = std::llround(std::max(0.0, seconds));
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  return buf;
}

std::string _join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string _reason(const Score& s, double length) {
  // The strongest signal leads the sentence; the others follow it.
  struct Part {
    bool on;
    const char* lead;
    const char* follow;
  };
  const Part parts[] = {
      {s.qa, length <= ONE_BREATH_SECONDS ? "A question answered in one breath" : "A question and its answer",
       "a question answered"},
      {s.turn, "A story with a turn", "a turn in the story"},
      {s.list, "A list of points", "a list"},
      {s.claim, "A clear opinion", "a clear opinion"},
      {s.reaction, "Laughter or applause right after", "laughter or applause right after"},
      {s.loud, "A raised voice", "a raised voice"},
      {s.numbers > 1, "Numbers", "numbers"},
      {s.numbers == 1, "A number", "a number"},
      {s.strong >= 2, "Strong words", "strong words"},
      {s.exclaims >= 2, "Exclamations", "exclamations"},
      {s.address, "Spoken straight to the viewer", "spoken straight to the viewer"},
      {s.fast, "A quicker delivery", "a quicker delivery"},
  };
  std::string lead;
  std::vector<std::string> follow;
  for (const auto& p : parts) {
    if (!p.on) continue;
    if (lead.empty())
      lead = p.lead;
    else if (follow.size() < 3)
      follow.push_back(p.follow);
  }
  if (s.topic && !s.topic_word.empty() && follow.size() < 3 && !lead.empty())
    follow.push_back("the video's topic (\"" + s.topic_word + "\")");
  if (lead.empty()) {
    if (s.topic && !s.topic_word.empty())
      lead = "The clearest statement of the video's topic (\"" + s.topic_word + "\")";
    else
      return s.filler_heavy ? "The liveliest remaining stretch, though it rambles."
                            : "The liveliest remaining stretch of talk.";
  }
  std::string out = lead;
  if (!follow.empty()) out += ", with " + _join(follow);
  if (s.filler_heavy)
    out += ", despite some filler";
  else if (s.needs_context)
    out += "; it leans on what came before";
  return out + ".";
}

// How telling a thought is for a title.
double _title_worth(const Thought& t) {
  double v = 0.0;
  v += t.question ? 3.0 : 0.0;
  v += std::min(t.numbers, 2) * 1.5;
  v += std::min(t.strong, 3) * 1.5;
  v += t.claim ? 2.0 : 0.0;
  v += t.turn ? 1.5 : 0.0;
  v += t.list ? 1.0 : 0.0;
  v += std::min(2.0, t.topic) * 1.5;
  v += t.exclaim ? 1.0 : 0.0;
  v -= t.greeting ? 6.0 : 0.0;
  v -= t.words ? 12.0 * t.filler / t.words : 0.0;
  v -= t.needs_context ? 1.5 : 0.0;
  v -= t.words < 4 ? 3.0 : 0.0;
  v -= t.words > 22 ? 1.0 : 0.0;
  return v;
}

size_t _code_point_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) utf8_next_code_point(s, i);
  return n;
}

bool _is_open(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'(' || c == U'[' || c == U'\u201C' || c == U'\u2018' ||
         c == U'\u00AB' || c == U'\u00BF' || c == U'\u00A1' || c == U'-';
}

bool _is_trailing(char32_t c) {
  return _is_sentence_end(c) || _is_closing(c) || _is_clause_end(c) || c == U'-';
}

// The word without opening marks (at the phrase's start) or closing ones (at its end).
std::string _trim(const std::string& w, bool leading, bool trailing) {
  const auto cps = _code_points(w);
  size_t b = 0, e = cps.size();
  if (leading)
    while (b < e && _is_open(cps[b])) ++b;
  if (trailing)
    while (e > b && _is_trailing(cps[e - 1])) --e;
  std::string out;
  size_t idx = 0;
  for (size_t i = 0; i < w.size(); ++idx) {
    const size_t at = i;
    utf8_next_code_point(w, i);
    if (idx >= b && idx < e) out.append(w, at, i - at);
  }
  return out;
}

// A short, complete phrase from the words [from, to]: filler and leading link words left out,
// cut at a clause mark or before a link word when the sentence is too long, capitalised.
std::string _title_from(const std::vector<Token>& w, size_t from, size_t to, bool punctuated) {
  std::vector<size_t> keep;
  for (size_t i = from; i <= to; ++i) {
    if (_is_filler_at(w, i) && w[i].lower != "like") continue;
    if (w[i].lower == "like" && _is_filler_at(w, i)) continue;
    if (!keep.empty() && w[keep.back()].lower == w[i].lower && !w[i].lower.empty() &&
        !w[keep.back()].clause_end)
      continue;  // a stutter or a recognised repeat
    keep.push_back(i);
  }
  while (keep.size() > 2 && (_in(TITLE_DROP_LEADING, w[keep.front()].lower) ||
                             w[keep.front()].lower.empty()))
    keep.erase(keep.begin());
  if (keep.empty()) return "";

  auto render = [&](size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) {
      std::string piece = _trim(w[keep[k]].raw, k == 0, k + 1 == count);
      if (!punctuated) {
        piece = w[keep[k]].lower;
      }
      if (piece.empty()) continue;
      if (!out.empty()) out += ' ';
      out += piece;
    }
    return out;
  };
  const bool question = w[keep.back()].question;
  size_t count = keep.size();
  if (_code_point_count(render(count)) > MAX_TITLE_CODE_POINTS) {
    // The longest prefix that fits and ends at a phrase's end: a clause mark, or before a link
    // word; failing that, the longest that fits without a dangling small word.
    size_t fits = 0;
    while (fits < keep.size() && _code_point_count(render(fits + 1)) <= MAX_TITLE_CODE_POINTS) ++fits;
    size_t cut = 0;
    for (size_t k = fits; k >= 3 && cut == 0; --k)
      if (w[keep[k - 1]].clause_end && !_in(WEAK_ENDINGS, w[keep[k - 1]].lower)) cut = k;
    for (size_t k = fits; k >= 3 && cut == 0; --k) {
      const bool next_links = k < keep.size() && (_in(LINK_STARTS, w[keep[k]].lower) ||
                                                  w[keep[k]].lower == "which" ||
                                                  w[keep[k]].lower == "when" ||
                                                  w[keep[k]].lower == "who");
      if (next_links && !_in(WEAK_ENDINGS, w[keep[k - 1]].lower)) cut = k;
    }
    if (cut == 0) {
      cut = fits;
      while (cut > 3 && _in(WEAK_ENDINGS, w[keep[cut - 1]].lower)) --cut;
    }
    count = std::max<size_t>(1, cut);
  }
  std::string title = render(count);
  if (question && count == keep.size()) title += "?";
  // One long unspaced run (Chinese, Japanese) is cut at a code point boundary.
  size_t n = 0, i = 0;
  while (i < title.size() && n < MAX_TITLE_CODE_POINTS) {
    utf8_next_code_point(title, i);
    ++n;
  }
  title.resize(i);
  if (!punctuated) {
    // Lower-case recognisers still say "I".
    std::string fixed;
    for (const auto& tok : _tokens(title)) {
      std::string t = tok;
      if (t == "i" || t.rfind("i'", 0) == 0) t[0] = 'I';
      if (!fixed.empty()) fixed += ' ';
      fixed += t;
    }
    title = fixed;
  }
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

std::string _title(const Context& c, const Candidate& m) {
  size_t best = m.first;
  double best_worth = -1e300;
  for (size_t k = m.first; k <= m.last; ++k) {
    const double worth = _title_worth(c.thoughts[k]);
    if (worth > best_worth) {
      best_worth = worth;
      best = k;
    }
  }
  const Thought& t = c.thoughts[best];
  size_t from = t.first, to = t.last;
  // A question titles best with its own words; a sentence too long for a title gives the
  // clause that holds its strongest words.
  std::string title = _title_from(c.words, from, to, c.punctuated);
  if (title.empty()) title = "Moment at " + _clock(m.a);
  return title;
}

// --- scale ------------------------------------------------------------------------------------

// Raw scores to 0-100: in part absolute (a strong moment scores high in any video), in part
// relative to the video's best, so that its best stands out and weak ones sit clearly lower.
double _scaled(double raw, double best_raw) {
  const double absolute = 100.0 * _saturate(std::max(0.0, raw), 40.0);
  const double relative = best_raw > 0 ? 100.0 * std::max(0.0, raw) / best_raw : 0.0;
  return std::clamp(0.6 * absolute + 0.4 * relative, 0.0, 100.0);
}

// --- speech-less videos: moments around the loudness spikes -----------------------------------

std::vector<Highlight> _spike_moments(const std::vector<Spike>& spikes, double duration,
                                      const Range& r, int max_clips) {
  struct Window {
    double a, b, z_sum, peak, peak_at;
    double score;
  };
  std::vector<Window> windows;
  for (size_t k = 0; k < spikes.size(); ++k) {
    const double a0 = std::max(0.0, spikes[k].start - SPIKE_LEAD_SECONDS);
    double last_b = -1.0;
    double z_sum = 0.0, peak = -1.0, peak_at = 0.0;
    for (size_t j = k; j < spikes.size() && j - k < MAX_ENDS_PER_START; ++j) {
      z_sum += spikes[j].z;
      if (spikes[j].z > peak) {
        peak = spikes[j].z;
        peak_at = spikes[j].start;
      }
      const double b0 = std::max(a0 + r.lo, spikes[j].end + SPIKE_TAIL_SECONDS);
      if (b0 - a0 > r.hi) break;
      if (b0 == last_b) continue;
      last_b = b0;
      double a = a0, b = b0;
      if (b > duration) {
        b = duration;
        a = std::max(0.0, duration - (b0 - a0));
      }
      if (b <= a) continue;
      const double length_cost =
          r.hi > r.lo ? 8.0 * std::clamp((b - a - r.lo) / (r.hi - r.lo), 0.0, 1.0) : 0.0;
      const bool hook = spikes[k].start - a <= 5.0;
      windows.push_back({a, b, z_sum, peak, peak_at,
                         std::clamp(75.0 * _saturate(z_sum, LOUD_Z_SCALE) + 25.0 * hook - length_cost,
                                    0.0, 100.0)});
    }
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& x, const Window& y) { return x.score > y.score; });
  std::vector<Window> chosen;
  for (const auto& w : windows) {
    if (chosen.size() >= static_cast<size_t>(max_clips)) break;
    if (std::none_of(chosen.begin(), chosen.end(), [&](const Window& o) { return w.a < o.b && o.a < w.b; }))
      chosen.push_back(w);
  }
  std::sort(chosen.begin(), chosen.end(), [](const Window& x, const Window& y) { return x.a < y.a; });
  std::vector<Highlight> out;
  for (const auto& w : chosen) {
    int count = 0;
    for (const auto& s : spikes) count += s.start >= w.a && s.end <= w.b + 1e-9;
    count = std::max(count, 1);
    out.push_back({w.a, w.b, "Loud moment at " + _clock(w.peak_at),
                   "A burst of loud sound with no speech to go by: " + std::to_string(count) +
                       (count == 1 ? " loud stretch" : " loud stretches") + ", up to " +
                       _fixed1(w.peak) + " standard deviations above the usual level.",
                   std::llround(w.score)});
  }
  return out;
}

// The median speaking rate of thoughts long enough to have one (0 when none is).
double _typical_rate(const std::vector<Thought>& thoughts) {
  std::vector<double> rates;
  for (const auto& t : thoughts)
    if (t.words >= 4) rates.push_back(t.rate);
  if (rates.empty()) return 0.0;
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  return rates[rates.size() / 2];
}

// The candidates kept, in time order: the best first, then each that is worth a clip and
// overlaps none kept before it, up to max_clips.
std::vector<size_t> _chosen(const std::vector<Candidate>& candidates, int max_clips) {
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Best first; ties go to the earlier, then the shorter moment, so the order is total.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Candidate& p = candidates[x];
    const Candidate& q = candidates[y];
    if (p.raw != q.raw) return p.raw > q.raw;
    if (p.a != q.a) return p.a < q.a;
    return p.b < q.b;
  });
  const double best_score = candidates[order.front()].score;
  const double floor_score = std::max(MIN_KEPT_SCORE, KEPT_SHARE_OF_BEST * best_score);
  std::vector<size_t> chosen;
  for (size_t idx : order) {
    if (chosen.size() >= static_cast<size_t>(max_clips)) break;
    const Candidate& m = candidates[idx];
    // The best moment is always offered; the rest only when they are worth a clip.
    if (!chosen.empty() && m.score < floor_score) break;
    const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](size_t o) {
      return m.a < candidates[o].b && candidates[o].a < m.b;
    });
    if (!overlaps) chosen.push_back(idx);
  }
  std::sort(chosen.begin(), chosen.end(),
            [&](size_t x, size_t y) { return candidates[x].a < candidates[y].a; });
  return chosen;
}

}  // namespace

HighlightLimits highlight_limits_from_settings() {
  return {settings.highlight_min_seconds, settings.highlight_max_seconds,
          settings.highlight_max_clips};
}

std::vector<Highlight> pick_highlights(const HighlightRequest& request,
                                       const HighlightLimits& limits) {
  if (limits.max_clips <= 0) return {};
  double extent = 0.0;
  for (const auto& s : request.segments)
    if (std::isfinite(s.end)) extent = std::max(extent, s.end);
  for (const auto& s : request.spikes)
    if (std::isfinite(s.end_time)) extent = std::max(extent, s.end_time);
  Context c;
  c.duration = (std::isfinite(request.video_duration) && request.video_duration > 0)
                   ? request.video_duration
                   : extent;
  if (!(c.duration > 0)) return {};

  Range r;
  r.lo = std::isfinite(limits.min_seconds) ? std::max(0.0, limits.min_seconds) : 0.0;
  r.hi = std::isfinite(limits.max_seconds) ? std::max(r.lo, limits.max_seconds) : r.lo;
  r.lo = std::min(r.lo, c.duration);  // a short video gives moments as long as itself
  if (!(r.hi > 0)) return {};

  c.words = _words(request, c.duration);
  c.spikes = _spikes(request, c.duration);
  if (c.words.empty()) return _spike_moments(c.spikes, c.duration, r, limits.max_clips);

  size_t marks = 0;
  for (const auto& w : c.words) marks += w.sentence_end;
  c.punctuated = marks * 60 >= c.words.size();
  c.thoughts = _thoughts(c.words, c.punctuated, r.hi);
  _topic_signals(c.words, c.thoughts);
  _sound_signals(c.words, c.spikes, c.thoughts);
  _paragraph_breaks(c.thoughts);
  c.typical_rate = _typical_rate(c.thoughts);

  std::vector<Candidate> candidates;
  _candidates(c, r, candidates);
  if (candidates.empty()) {
    // Nothing fits between the words (speech shorter than the shortest moment with words all
    // around): the whole stretch from the first word, as long as the limits allow.
    const double a = std::max(0.0, c.words.front().start - LEAD_IN_SECONDS);
    const double b = std::min(c.duration, std::max(a + r.lo, std::min(a + r.hi, c.words.back().end + LEAD_IN_SECONDS)));
    candidates.push_back({0, c.thoughts.size() - 1, std::max(0.0, b - std::max(r.lo, b - a)), b, 0, 0, 0});
  }
  std::vector<Score> scores;
  scores.reserve(candidates.size());
  double best_raw = 0.0;
  for (auto& m : candidates) {
    scores.push_back(_score(c, m.first, m.last, m.a, m.b, r));
    // Dead air added to reach the shortest length is a weaker clip than one more sentence.
    m.raw = scores.back().raw - 3.0 * m.padding;
    best_raw = std::max(best_raw, m.raw);
  }
  for (auto& m : candidates) m.score = _scaled(m.raw, best_raw);

  std::vector<Highlight> out;
  for (size_t idx : _chosen(candidates, limits.max_clips)) {
    const Candidate& m = candidates[idx];
    out.push_back({m.a, m.b, _title(c, m), _reason(scores[idx], m.b - m.a), std::llround(m.score)});
  }
  return out;
}

}  // namespace tarnwick
