#include "app/highlights/service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>


#include "app/config.h"
#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

// Tuning, in seconds unless named otherwise. The weights add up to 100 so that a moment with
// every signal at its best scores 100.
constexpr double HOOK_SECONDS = 5.0;          // an opening this early counts as a hook
constexpr double SENTENCE_PAUSE_SECONDS = 1.0;  // a pause this long starts a new sentence
constexpr double DEAD_AIR_FREE_SECONDS = 2.0;   // pauses up to this long cost nothing
constexpr double DEAD_AIR_FULL_SECONDS = 10.0;  // a pause this long costs the whole penalty
constexpr double LOUD_Z_SCALE = 4.0;   // summed z-scores saturate: two z=3 spikes give 0.78
constexpr double MARKS_SCALE = 2.0;    // four exclamations/questions give 0.86
constexpr double FULL_WORDS_PER_SECOND = 3.0;
constexpr double SPIKE_LEAD_SECONDS = 2.0;  // spike-only moments start this long before a spike
constexpr double SPIKE_TAIL_SECONDS = 3.0;  // ... and end this long after the last one

constexpr double W_LOUD = 35, W_MARKS = 20, W_DENSITY = 15, W_OPENING = 15, W_END = 15;
constexpr double W_DEAD_AIR = 30;
// Every second past the shortest length must earn its place: a short clip that holds the
// moment beats a long one that adds calm talk around it.
constexpr double W_LENGTH = 8;
constexpr double W_SPIKE_ONLY_LOUD = 75, W_SPIKE_ONLY_HOOK = 25;

// Work bounds, so that a pathological request (thousands of tiny segments inside one minute)
// costs time linear in its size instead of quadratic.
constexpr size_t MAX_SEGMENTS_PER_MOMENT = 512;
constexpr size_t MAX_ENDS_PER_START = 16;

constexpr size_t MAX_TITLE_WORDS = 8;
constexpr size_t MAX_TITLE_CODE_POINTS = 60;

// --- text signals ------------------------------------------------------------------------------

bool _is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool _is_mark(char32_t cp) { return cp == U'!' || cp == U'?' || cp == U'\uFF01' || cp == U'\uFF1F'; }

bool _is_sentence_end(char32_t cp) {
  return cp == U'.' || _is_mark(cp) || cp == U'\u2026' || cp == U'\u3002';
}

bool _is_closing(char32_t cp) {
  return cp == U'"' || cp == U'\'' || cp == U')' || cp == U']' || cp == U'\u201D' ||
         cp == U'\u2019' || cp == U'\u00BB' || cp == U'\u300D' || cp == U'\u300F';
}

// Ideographs and kana are written without spaces; each counts as a word.
bool _is_cjk(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF);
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

std::vector<char32_t> _code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next_code_point(s, i));
  return out;
}

// True when the token (or text) ends a sentence, closing quotes and brackets aside.
bool _closes_sentence(const std::string& token) {
  const auto cps = _code_points(token);
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    if (_is_closing(*it)) continue;
    return _is_sentence_end(*it);
  }
  return false;
}

struct TextStats {
  int words = 0;
  int marks = 0;  // runs of ! and ?: "?!" and "!!!" count once
  bool closes = false;
};

TextStats _text_stats(const std::string& text) {
  TextStats st;
  const auto tokens = _tokens(text);
  for (const auto& t : tokens) {
    int cjk = 0;
    bool wordy = false;
    bool in_run = false;
    for (size_t i = 0; i < t.size();) {
      const char32_t cp = utf8_next_code_point(t, i);
      if (_is_cjk(cp)) ++cjk;
      if (cp >= 0x80 || std::isalnum(static_cast<int>(cp))) wordy = true;
      if (_is_mark(cp)) {
        if (!in_run) ++st.marks;
        in_run = true;
      } else {
        in_run = false;
      }
    }
    if (wordy) st.words += std::max(1, cjk);
  }
  st.closes = !tokens.empty() && _closes_sentence(tokens.back());
  return st;
}

// --- prepared input ---------------------------------------------------------------------------

struct Segment {
  double start = 0.0;
  double end = 0.0;
  const std::string* text = nullptr;
  TextStats stats;
  bool starts_sentence = false;
};

struct Spike {
  double mid = 0.0;
  double start = 0.0;
  double end = 0.0;
  double z = 0.0;  // negative scores clamped to 0: a spike never makes a moment duller
};

struct Prepared {
  double duration = 0.0;
  std::vector<Segment> segments;  // with text, sorted by start, clipped to [0, duration]
  std::vector<double> seg_starts;
  std::vector<double> seg_end_prefix_max;  // max end over segments[0..k]
  std::vector<Spike> spikes;              // sorted by middle, clipped to [0, duration]
  std::vector<double> spike_mids;
  std::vector<double> spike_z_prefix;  // spike_z_prefix[k] = sum of z over spikes[0..k)
};

bool _has_text(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return !_is_space(static_cast<unsigned char>(c)); });
}

Prepared _prepare(const HighlightRequest& request) {
  Prepared p;
  double extent = 0.0;
  for (const auto& s : request.segments)
    if (std::isfinite(s.end)) extent = std::max(extent, s.end);
  for (const auto& s : request.spikes)
    if (std::isfinite(s.end_time)) extent = std::max(extent, s.end_time);
  p.duration = (std::isfinite(request.video_duration) && request.video_duration > 0)
                   ? request.video_duration
                   : extent;
  if (!(p.duration > 0)) return p;

  for (const auto& s : request.segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end) || !_has_text(s.text)) continue;
    Segment seg;
    seg.start = std::max(0.0, s.start);
    if (seg.start >= p.duration) continue;
    seg.end = std::min(p.duration, std::max(seg.start, s.end));
    seg.text = &s.text;
    seg.stats = _text_stats(s.text);
    p.segments.push_back(seg);
  }
  std::stable_sort(p.segments.begin(), p.segments.end(), [](const Segment& a, const Segment& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  double max_end = -1.0;
  for (size_t k = 0; k < p.segments.size(); ++k) {
    auto& seg = p.segments[k];
    seg.starts_sentence = k == 0 || p.segments[k - 1].stats.closes ||
                          seg.start - max_end >= SENTENCE_PAUSE_SECONDS;
    max_end = std::max(max_end, seg.end);
    p.seg_starts.push_back(seg.start);
    p.seg_end_prefix_max.push_back(max_end);
  }

  for (const auto& s : request.spikes) {
    if (!std::isfinite(s.start_time) || !std::isfinite(s.end_time) || !std::isfinite(s.z_score))
      continue;
    Spike sp;
    sp.start = std::max(0.0, s.start_time);
    if (sp.start >= p.duration) continue;
    sp.end = std::min(p.duration, std::max(sp.start, s.end_time));
    sp.mid = (sp.start + sp.end) / 2;
    sp.z = std::max(0.0, s.z_score);
    p.spikes.push_back(sp);
  }
  std::stable_sort(p.spikes.begin(), p.spikes.end(),
                   [](const Spike& a, const Spike& b) { return a.mid < b.mid; });
  p.spike_z_prefix.push_back(0.0);
  for (const auto& sp : p.spikes) {
    p.spike_mids.push_back(sp.mid);
    p.spike_z_prefix.push_back(p.spike_z_prefix.back() + sp.z);
  }
  return p;
}

// --- signals and score ------------------------------------------------------------------------

struct Signals {
  int spikes = 0;       // spikes whose middle lies in [a, b)
  double loud_z = 0.0;  // their summed z-scores
  double words = 0.0;   // segments cut by the window count in proportion
  double marks = 0.0;
  double longest_gap = 0.0;  // longest stretch without speech, edges included
  bool sentence_start = false;
  bool hook = false;
  double end_quality = 0.0;  // 1: ends a sentence; 0.5: ends a segment or in silence; 0: cuts speech
};

// Indices [first, last) of the spikes whose middle lies in [a, b).
std::pair<size_t, size_t> _spike_range(const Prepared& p, double a, double b) {
  const auto first = std::lower_bound(p.spike_mids.begin(), p.spike_mids.end(), a);
  const auto last = std::lower_bound(first, p.spike_mids.end(), b);
  return {static_cast<size_t>(first - p.spike_mids.begin()),
          static_cast<size_t>(last - p.spike_mids.begin())};
}

// The first segment that may overlap [a, ...): every one before it ends at or before a.
size_t _first_segment_after(const Prepared& p, double a) {
  return static_cast<size_t>(
      std::upper_bound(p.seg_end_prefix_max.begin(), p.seg_end_prefix_max.end(), a) -
      p.seg_end_prefix_max.begin());
}

Signals _signals(const Prepared& p, double a, double b) {
  Signals s;
  const auto [first_spike, last_spike] = _spike_range(p, a, b);
  s.spikes = static_cast<int>(last_spike - first_spike);
  s.loud_z = p.spike_z_prefix[last_spike] - p.spike_z_prefix[first_spike];
  const auto [hook_first, hook_last] = _spike_range(p, a, std::min(b, a + HOOK_SECONDS));
  bool spike_hook = p.spike_z_prefix[hook_last] - p.spike_z_prefix[hook_first] > 0;

  double cursor = a;
  bool first = true;
  bool cut = false;
  bool ends_segment = false, ends_sentence = false;
  size_t scanned = 0;
  for (size_t k = _first_segment_after(p, a);
       k < p.segments.size() && p.segments[k].start < b && scanned < MAX_SEGMENTS_PER_MOMENT;
       ++k, ++scanned) {
    const Segment& seg = p.segments[k];
    if (seg.end <= a && !(seg.start == seg.end && seg.start >= a)) continue;
    const double len = seg.end - seg.start;
    const double inside = std::min(seg.end, b) - std::max(seg.start, a);
    const double frac = len > 0 ? std::clamp(inside / len, 0.0, 1.0) : 1.0;
    s.words += seg.stats.words * frac;
    s.marks += seg.stats.marks * frac;
    if (first) {
      s.sentence_start = seg.start >= a && seg.starts_sentence;
      s.hook = seg.start >= a && seg.stats.marks > 0;
      first = false;
    }
    const double from = std::max(seg.start, a);
    if (from > cursor) s.longest_gap = std::max(s.longest_gap, from - cursor);
    cursor = std::max(cursor, std::min(seg.end, b));
    if (seg.start < b && seg.end > b) cut = true;
    if (seg.end == b) {
      ends_segment = true;
      ends_sentence = ends_sentence || seg.stats.closes;
    }
  }
  s.longest_gap = std::max(s.longest_gap, b - cursor);
  s.hook = s.hook || spike_hook;
  s.end_quality = cut ? 0.0 : ends_sentence ? 1.0 : ends_segment || cursor < b ? 0.5 : 0.0;
  return s;
}

double _saturate(double x, double scale) { return 1.0 - std::exp(-x / scale); }

// Shortest and longest moment, in seconds, after the limits were made sane.
struct Range {
  double lo = 0.0;
  double hi = 0.0;
};

double _length_cost(double length, const Range& r) {
  return r.hi > r.lo ? W_LENGTH * std::clamp((length - r.lo) / (r.hi - r.lo), 0.0, 1.0) : 0.0;
}

double _speech_score(const Signals& s, double length, const Range& r) {
  const double loud = _saturate(s.loud_z, LOUD_Z_SCALE);
  const double marks = _saturate(s.marks, MARKS_SCALE);
  const double density = length > 0 ? std::min(1.0, s.words / length / FULL_WORDS_PER_SECOND) : 0.0;
  const double opening = 0.5 * s.sentence_start + 0.5 * s.hook;
  const double dead = std::clamp((s.longest_gap - DEAD_AIR_FREE_SECONDS) /
                                     (DEAD_AIR_FULL_SECONDS - DEAD_AIR_FREE_SECONDS),
                                 0.0, 1.0);
  const double score = W_LOUD * loud + W_MARKS * marks + W_DENSITY * density +
                       W_OPENING * opening + W_END * s.end_quality - W_DEAD_AIR * dead -
                       _length_cost(length, r);
  return std::clamp(score, 0.0, 100.0);
}

double _spike_only_score(const Signals& s, double length, const Range& r) {
  return std::clamp(W_SPIKE_ONLY_LOUD * _saturate(s.loud_z, LOUD_Z_SCALE) +
                        W_SPIKE_ONLY_HOOK * s.hook - _length_cost(length, r),
                    0.0, 100.0);
}

// --- candidates -------------------------------------------------------------------------------

struct Candidate {
  double a = 0.0;
  double b = 0.0;
  double score = 0.0;
};

// A window of exactly `length` from `a`, moved back when it would run past the video's end.
std::pair<double, double> _fixed_window(double a, double length, double duration) {
  double b = a + length;
  if (b > duration) {
    b = duration;
    a = std::max(0.0, duration - length);
  }
  return {a, b};
}

void _speech_candidates(const Prepared& p, Range r, std::vector<Candidate>& out) {
  const auto& segs = p.segments;
  struct End {
    double b;
    int tier;  // 1: closes a sentence, 2: any segment end
  };
  std::vector<End> ends;
  for (size_t i = 0; i < segs.size(); ++i) {
    const double a = segs[i].start;
    ends.clear();
    int best_tier = 3;
    double cursor = a;
    for (size_t j = i; j < segs.size() && j - i < MAX_SEGMENTS_PER_MOMENT; ++j) {
      if (segs[j].start - a > r.hi) break;
      cursor = std::max(cursor, segs[j].end);
      if (cursor - a > r.hi) break;
      // Only an end that no earlier segment outlasts is a real end of speech.
      if (segs[j].end != cursor || cursor - a < r.lo || cursor <= a) continue;
      // Another segment ending at the same instant gives the same window.
      if (!ends.empty() && ends.back().b == cursor) continue;
      const int tier = segs[j].stats.closes ? 1 : 2;
      if (tier > best_tier) continue;
      if (tier < best_tier) {
        ends.clear();
        best_tier = tier;
      }
      ends.push_back({cursor, tier});
    }
    if (ends.empty()) {
      const auto [wa, wb] = _fixed_window(a, r.lo, p.duration);
      if (wb > wa) out.push_back({wa, wb, 0.0});
      continue;
    }
    // Too many ends (very short segments): keep an even spread, shortest and longest included.
    const size_t n = ends.size();
    const size_t keep = std::min(n, MAX_ENDS_PER_START);
    for (size_t k = 0; k < keep; ++k) {
      const size_t idx = keep == n ? k : (k * (n - 1)) / (keep - 1);
      out.push_back({a, ends[idx].b, 0.0});
    }
  }
}

void _spike_candidates(const Prepared& p, Range r, std::vector<Candidate>& out) {
  const auto& spikes = p.spikes;
  for (size_t k = 0; k < spikes.size(); ++k) {
    const double a = std::max(0.0, spikes[k].start - SPIKE_LEAD_SECONDS);
    double last_b = -1.0;
    for (size_t j = k; j < spikes.size() && j - k < MAX_ENDS_PER_START; ++j) {
      const double b = std::max(a + r.lo, spikes[j].end + SPIKE_TAIL_SECONDS);
      if (b - a > r.hi) break;
      if (b == last_b) continue;
      last_b = b;
      const auto [wa, wb] = _fixed_window(a, b - a, p.duration);
      if (wb > wa) out.push_back({wa, wb, 0.0});
    }
  }
}

// --- titles and reasons -----------------------------------------------------------------------

std::string _clock(double seconds) {
  const long long t = std::llround(std::max(0.0, seconds));
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  return buf;
}

std::string _fixed1(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

std::string _plural(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Strips leading opening quotes/brackets and trailing punctuation from a title's edge words.
std::string _trim_word(const std::string& w, bool leading, bool trailing) {
  auto cps = _code_points(w);
  size_t b = 0, e = cps.size();
  auto is_open = [](char32_t c) {
    return c == U'"' || c == U'\'' || c == U'(' || c == U'[' || c == U'\u201C' ||
           c == U'\u2018' || c == U'\u00AB' || c == U'\u00BF' || c == U'\u00A1' || c == U'-';
  };
  auto is_trail = [](char32_t c) {
    return _is_sentence_end(c) || _is_closing(c) || c == U',' || c == U';' || c == U':' ||
           c == U'-' || c == U'\u2013' || c == U'\u2014' || c == U'\u3001' || c == U'\uFF0C';
  };
  if (leading)
    while (b < e && is_open(cps[b])) ++b;
  if (trailing)
    while (e > b && is_trail(cps[e - 1])) --e;
  // Re-encode the kept code points by finding their byte span in the original.
  size_t byte_b = 0, byte_e = 0, idx = 0;
  for (size_t i = 0; i < w.size(); ++idx) {
    if (idx == b) byte_b = i;
    utf8_next_code_point(w, i);
    if (idx + 1 == e) byte_e = i;
  }
  return e > b ? w.substr(byte_b, byte_e - byte_b) : "";
}

bool _is_weak_ending(const std::string& w) {
  static const char* const WEAK[] = {"a",   "an",  "the",  "and", "or",   "but", "to",
                                     "of",  "in",  "on",   "at",  "for",  "with", "so",
                                     "that", "my", "your", "is",  "was",  "i",   "if"};
  std::string lower;
  for (char c : w) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(WEAK), std::end(WEAK), [&](const char* x) { return lower == x; });
}

// A short phrase from the segment: its first sentence with an exclamation or question, else
// its first sentence, cut to MAX_TITLE_WORDS words without a dangling "and"/"the".
std::string _title_from(const std::string& text) {
  const auto tokens = _tokens(text);
  std::vector<std::vector<std::string>> sentences(1);
  for (const auto& t : tokens) {
    sentences.back().push_back(t);
    if (_closes_sentence(t)) sentences.emplace_back();
  }
  if (sentences.back().empty()) sentences.pop_back();
  if (sentences.empty()) return "";
  const std::vector<std::string>* chosen = &sentences.front();
  for (const auto& s : sentences) {
    const auto cps = _code_points(s.back());
    if (std::any_of(cps.begin(), cps.end(), _is_mark)) {
      chosen = &s;
      break;
    }
  }
  std::vector<std::string> words(chosen->begin(),
                                 chosen->begin() + std::min(chosen->size(), MAX_TITLE_WORDS));
  if (words.size() < chosen->size())
    while (words.size() > 3 && _is_weak_ending(_trim_word(words.back(), false, true)))
      words.pop_back();
  std::string title;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string w = _trim_word(words[i], i == 0, i + 1 == words.size());
    if (w.empty()) continue;
    if (!title.empty()) title += ' ';
    title += w;
  }
  // One long unspaced run (Chinese, Japanese) is cut at a code point boundary.
  size_t count = 0, i = 0;
  while (i < title.size() && count < MAX_TITLE_CODE_POINTS) {
    utf8_next_code_point(title, i);
    ++count;
  }
  title.resize(i);
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

// The segment the title comes from: the liveliest one mostly inside the moment.
const Segment* _focus_segment(const Prepared& p, double a, double b) {
  const Segment* best = nullptr;
  double best_excitement = -1.0;
  size_t scanned = 0;
  for (size_t k = _first_segment_after(p, a);
       k < p.segments.size() && p.segments[k].start < b && scanned < MAX_SEGMENTS_PER_MOMENT;
       ++k, ++scanned) {
    const Segment& seg = p.segments[k];
    const double len = seg.end - seg.start;
    const double inside = std::min(seg.end, b) - std::max(seg.start, a);
    if (len > 0 ? inside < len / 2 : (seg.start < a)) continue;
    const auto [f, l] = _spike_range(p, seg.start, std::max(seg.end, seg.start + 1e-9));
    const double excitement = seg.stats.marks + (p.spike_z_prefix[l] - p.spike_z_prefix[f]);
    if (excitement > best_excitement) {
      best = &seg;
      best_excitement = excitement;
    }
  }
  return best;
}

double _peak_z(const Prepared& p, double a, double b) {
  const auto [f, l] = _spike_range(p, a, b);
  double peak = 0.0;
  for (size_t k = f; k < l; ++k) peak = std::max(peak, p.spikes[k].z);
  return peak;
}

std::string _join_reasons(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

Highlight _speech_highlight(const Prepared& p, const Candidate& c) {
  const Signals s = _signals(p, c.a, c.b);
  const double length = c.b - c.a;
  std::vector<std::string> parts;
  if (s.spikes > 0)
    parts.push_back(_plural(s.spikes, "loudness spike", "loudness spikes") + " (up to " +
                    _fixed1(_peak_z(p, c.a, c.b)) + " standard deviations above the usual level)");
  if (const long long marks = std::llround(s.marks); marks > 0)
    parts.push_back(_plural(marks, "exclamation or question", "exclamations or questions"));
  if (const double wps = length > 0 ? s.words / length : 0.0; wps >= 2.2)
    parts.push_back("dense speech (" + _fixed1(wps) + " words per second)");
  if (s.sentence_start && s.hook) parts.push_back("a strong opening");
  if (s.end_quality >= 1.0) parts.push_back("a complete final sentence");

  std::string reason = parts.empty() ? "Picked as the liveliest remaining stretch of speech"
                                     : "Picked for " + _join_reasons(parts);
  if (s.longest_gap > DEAD_AIR_FREE_SECONDS)
    reason += ", despite a pause of " + _fixed1(s.longest_gap) + " seconds";
  reason += ".";

  const Segment* focus = _focus_segment(p, c.a, c.b);
  std::string title = focus ? _title_from(*focus->text) : "";
  if (title.empty()) title = "Moment at " + _clock(c.a);
  return {c.a, c.b, title, reason, std::llround(c.score)};
}

Highlight _spike_highlight(const Prepared& p, const Candidate& c) {
  const Signals s = _signals(p, c.a, c.b);
  std::string reason = "Picked for a burst of loud sound: " +
                       _plural(s.spikes, "loudness spike", "loudness spikes") + ", up to " +
                       _fixed1(_peak_z(p, c.a, c.b)) +
                       " standard deviations above the usual level, with no speech to go by.";
  const auto [f, l] = _spike_range(p, c.a, c.b);
  double at = c.a;
  double peak = -1.0;
  for (size_t k = f; k < l; ++k)
    if (p.spikes[k].z > peak) {
      peak = p.spikes[k].z;
      at = p.spikes[k].start;
    }
  return {c.a, c.b, "Loud moment at " + _clock(at), reason, std::llround(c.score)};
}

}  // namespace

HighlightLimits highlight_limits_from_settings() {
  return {settings.highlight_min_seconds, settings.highlight_max_seconds,
          settings.highlight_max_clips};
}

std::vector<Highlight> pick_highlights(const HighlightRequest& request,
                                       const HighlightLimits& limits) {
  if (limits.max_clips <= 0) return {};
  const Prepared p = _prepare(request);
  if (!(p.duration > 0)) return {};

  Range r;
  r.lo = std::isfinite(limits.min_seconds) ? std::max(0.0, limits.min_seconds) : 0.0;
  r.hi = std::isfinite(limits.max_seconds) ? std::max(r.lo, limits.max_seconds) : r.lo;
  r.lo = std::min(r.lo, p.duration);  // a short video gives moments as long as itself
  if (!(r.hi > 0)) return {};

  const bool speech = !p.segments.empty();
  std::vector<Candidate> candidates;
  if (speech)
    _speech_candidates(p, r, candidates);
  else
    _spike_candidates(p, r, candidates);

  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& x, const Candidate& y) {
                                 return x.a == y.a && x.b == y.b;
                               }),
                   candidates.end());
  for (auto& c : candidates) {
    const Signals s = _signals(p, c.a, c.b);
    c.score = speech ? _speech_score(s, c.b - c.a, r) : _spike_only_score(s, c.b - c.a, r);
  }
  // Best first; ties go to the earlier, then the shorter moment, so the order is total.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.score > y.score;
  });

  std::vector<Candidate> chosen;
  for (const auto& c : candidates) {
    if (chosen.size() >= static_cast<size_t>(limits.max_clips)) break;
    const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Candidate& o) {
      return c.a < o.b && o.a < c.b;
    });
    if (!overlaps) chosen.push_back(c);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Candidate& x, const Candidate& y) { return x.a < y.a; });

  std::vector<Highlight> out;
  out.reserve(chosen.size());
  for (const auto& c : chosen) out.push_back(speech ? _speech_highlight(p, c) : _spike_highlight(p, c));
  return out;
}

}  // namespace tarnwick
