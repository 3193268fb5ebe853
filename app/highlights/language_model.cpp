#include "app/highlights/language_model.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/highlights/base_url.h"
#include "app/utils/utf8.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::atomic<long long> _timeout_ms{60'000};

constexpr double ROOM_SECONDS = 0.3;        // before the first word and after the last
constexpr double LINE_PAUSE_SECONDS = 0.4;  // unpunctuated text: a pause this long ends a line
constexpr double SHORT_PAUSE_SECONDS = 0.2;  // ... and a shorter one where the recogniser breaks
constexpr double EDGE_TOLERANCE_SECONDS = 0.5;  // rounding in the model's times at the edges
constexpr double MAX_SNAP_SECONDS = 3.0;  // how far the model's times may be from a word's
constexpr size_t MAX_TITLE_CODE_POINTS = 60;
constexpr size_t MAX_REASON_CODE_POINTS = 300;
constexpr size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

// One line to server.log, written whole so that lines from other threads do not interleave.
void _log(const std::string& line) {
  const std::string text = "highlights: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Why the model's answer cannot be used; the message goes into the log line.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string _seconds(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", t);
  return buf;
}

size_t _code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) utf8_next_code_point(s, i);
  return n;
}

// Runs of white space (line breaks included) as one space, none at the ends.
std::string _one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : strip_whitespace(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The first `limit` code points of `text`, cut at a space when one falls in the last two
// thirds, so that a word is not cut in half.
std::string _cut(const std::string& text, size_t limit) {
  if (_code_points(text) <= limit) return text;
  size_t i = 0, n = 0, last_space = std::string::npos, space_at = 0;
  while (i < text.size() && n < limit) {
    if (text[i] == ' ') {
      last_space = i;
      space_at = n;
    }
    utf8_next_code_point(text, i);
    ++n;
  }
  if (i < text.size() && text[i] == ' ') return text.substr(0, i);
  if (last_space != std::string::npos && space_at >= limit / 3) return text.substr(0, last_space);
  return text.substr(0, i);
}

bool _ends_sentence(std::string_view word) {
  const auto at = word.find_last_not_of("\"')]\xE2\x80\x9D ");
  if (at == std::string_view::npos) return false;
  return word[at] == '.' || word[at] == '!' || word[at] == '?';
}

// --- what the model reads ---------------------------------------------------------------------

// The smallest stretches a moment may start or end at: the recogniser's words, or a whole
// segment when it came without word times. In time order, never overlapping.
struct Unit {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool segment_end = false;  // the recogniser's own break follows
};

struct Material {
  double duration = 0.0;
  std::vector<Unit> units;
  std::vector<std::string> lines;  // "[start-end] text": a sentence, or a stretch between pauses
};

bool _usable_words(const TranscriptSegment& s) {
  if (s.words.empty()) return false;
  return std::all_of(s.words.begin(), s.words.end(),
                     [](const Word& w) { return std::isfinite(w.start) && std::isfinite(w.end); });
}

Material _material(const HighlightRequest& request) {
  Material m;
  double extent = 0.0;
  for (const auto& s : request.segments)
    if (std::isfinite(s.end)) extent = std::max(extent, s.end);
  for (const auto& s : request.spikes)
    if (std::isfinite(s.end_time)) extent = std::max(extent, s.end_time);
  m.duration = std::isfinite(request.video_duration) && request.video_duration > 0
                   ? request.video_duration
                   : extent;

  const auto add = [&](double start, double end, std::string_view text) {
    const std::string shown = _one_line(text);
    if (shown.empty() || start >= m.duration) return;
    const double a = std::max(0.0, start);
    m.units.push_back({a, std::clamp(end, a, m.duration), shown, false});
  };
  for (const auto& s : request.segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end)) continue;
    const size_t before = m.units.size();
    if (_usable_words(s))
      for (const auto& w : s.words) add(w.start, w.end, w.text);
    else
      add(s.start, s.end, s.text);
    if (m.units.size() > before) m.units.back().segment_end = true;
  }
  // Recognisers overlap neighbouring words now and then; one that starts inside another ends
  // that one, so that every gap between units is a real one.
  std::stable_sort(m.units.begin(), m.units.end(),
                   [](const Unit& a, const Unit& b) { return a.start < b.start; });
  for (size_t i = 1; i < m.units.size(); ++i)
    if (m.units[i].start < m.units[i - 1].end)
      m.units[i - 1].end = std::max(m.units[i - 1].start, m.units[i].start);

  // A line per sentence when the recogniser punctuates; otherwise per stretch between pauses,
  // counting its own breaks where they fall in a short pause. The model can only start a
  // moment where a line starts, so a line never starts inside a sentence, even where a
  // segment does.
  size_t marks = 0;
  for (const auto& u : m.units) marks += _ends_sentence(u.text);
  const bool punctuated = marks * 60 >= m.units.size();
  std::string text;
  double line_start = 0.0;
  for (size_t i = 0; i < m.units.size(); ++i) {
    const Unit& u = m.units[i];
    if (text.empty()) line_start = u.start;
    text += text.empty() ? "" : " ";
    text += u.text;
    const double gap = i + 1 < m.units.size() ? m.units[i + 1].start - u.end : 0.0;
    const bool brk = i + 1 == m.units.size() || _ends_sentence(u.text) ||
                     (!punctuated && (gap >= LINE_PAUSE_SECONDS ||
                                      (u.segment_end && gap >= SHORT_PAUSE_SECONDS)));
    if (brk) {
      m.lines.push_back("[" + _seconds(line_start) + "-" + _seconds(u.end) + "] " + text);
      text.clear();
    }
  }
  return m;
}

struct Range {
  double lo = 0.0;
  double hi = 0.0;
};

// The same reading of the limits as the heuristic picker's.
Range _range(const HighlightLimits& limits, double duration) {
  Range r;
  r.lo = std::isfinite(limits.min_seconds) ? std::max(0.0, limits.min_seconds) : 0.0;
  r.hi = std::isfinite(limits.max_seconds) ? std::max(r.lo, limits.max_seconds) : r.lo;
  r.lo = std::min(r.lo, duration);
  return r;
}

std::string _request_body(const HighlightRequest& request, const Material& m, const Range& r,
                          int max_clips, const std::string& model) {
  const std::string system =
      "You are a video editor choosing short clips to post on their own from a long video. "
      "You get the video's transcript as lines \"[start-end] text\" (times in seconds from the "
      "video's start) and the times the sound got loud (laughter, applause, a raised voice).\n"
      "Pick the moments a viewer would watch without having seen the rest: a question and its "
      "answer, a list or numbers, a story with a turn, a clear claim or opinion, strong feelings, "
      "laughter or applause. Leave out greetings, sign-offs, filler and moments that need "
      "earlier context to make sense.\n"
      "Rules:\n"
      "- A moment starts where a line starts and ends where a line ends, at the start of a "
      "sentence and the end of one; use the lines' own times.\n"
      "- Each moment is between " + _seconds(r.lo) + " and " + _seconds(r.hi) +
      " seconds long and lies between 0 and " + _seconds(m.duration) + " seconds.\n"
      "- Moments never overlap. At most " + std::to_string(max_clips) +
      " moments; fewer when the video has fewer good ones.\n"
      "- score: a whole number from 0 to 100 for how well the moment stands on its own; the "
      "best moment scores high and weak ones clearly lower.\n"
      "- title: a hook a creator would post, a complete phrase of at most 60 characters.\n"
      "- reason: one sentence saying what makes the moment worth posting.\n"
      "Answer with JSON only, in this form:\n"
      "{\"moments\": [{\"start\": 12.3, \"end\": 45.6, \"score\": 80, \"title\": \"...\", "
      "\"reason\": \"...\"}]}";
  std::string user = "Video length: " + _seconds(m.duration) + " seconds.\n\nTranscript:\n";
  for (const auto& line : m.lines) user += line + "\n";
  user += "\nLoud moments:\n";
  size_t loud = 0;
  for (const auto& s : request.spikes) {
    if (!std::isfinite(s.start_time) || !std::isfinite(s.end_time) || !std::isfinite(s.z_score))
      continue;
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%.2f-%.2f] %.1f standard deviations above the usual level\n",
                  s.start_time, s.end_time, s.z_score);
    user += buf;
    ++loud;
  }
  if (loud == 0) user += "none\n";

  ordered_json body;
  body["model"] = model;
  body["messages"] = ordered_json::array({ordered_json{{"role", "system"}, {"content", system}},
                                          ordered_json{{"role", "user"}, {"content", user}}});
  body["temperature"] = 0;
  body["response_format"] = ordered_json{{"type", "json_object"}};
  body["stream"] = false;
  return to_compact_json(body);
}

// --- what the model answers -------------------------------------------------------------------

// The JSON the model wrote. Models that ignore response_format wrap it in a code fence, a
// sentence, or put their thinking first (which may hold braces of its own), so when the whole
// text is not JSON, the stretch from each opening brace to the last closing one is tried.
json _content_json(const std::string& content) {
  json doc = json::parse(content, nullptr, false);
  if (!doc.is_discarded()) return doc;
  const auto close = content.rfind('}');
  size_t open = content.find('{');
  for (int tries = 0; open != std::string::npos && open < close && tries < 64; ++tries) {
    doc = json::parse(content.substr(open, close - open + 1), nullptr, false);
    if (!doc.is_discarded()) return doc;
    open = content.find('{', open + 1);
  }
  throw Refused("the answer is not JSON");
}

const json* _member(const json& obj, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const auto it = obj.find(n);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

// A model's title as a clip's: one line, without the quotes models like to put around it,
// cut to MAX_TITLE_CODE_POINTS and without trailing punctuation ("" when nothing is left).
std::string _title_of(const std::string& raw) {
  std::string t = _one_line(raw);
  for (const char* q : {"\"", "'", "\xE2\x80\x9C"}) {
    const std::string open = q;
    const std::string close = open == "\xE2\x80\x9C" ? "\xE2\x80\x9D" : open;
    if (t.size() >= open.size() + close.size() && t.rfind(open, 0) == 0 &&
        t.compare(t.size() - close.size(), close.size(), close) == 0)
      t = _one_line(t.substr(open.size(), t.size() - open.size() - close.size()));
  }
  t = _cut(t, MAX_TITLE_CODE_POINTS);
  while (!t.empty() && std::string_view(" ,;:.-").find(t.back()) != std::string_view::npos) t.pop_back();
  return t;
}

// One of the model's moments on the words' edges and within the limits; throws Refused with
// why it is not usable.
Highlight _moment(const json& item, size_t index, const Material& m, const Range& r) {
  const std::string which = "moment " + std::to_string(index + 1);
  if (!item.is_object()) throw Refused(which + " is not an object");
  const json* start = _member(item, {"start", "start_time"});
  const json* end = _member(item, {"end", "end_time"});
  const json* score = _member(item, {"score", "virality_score"});
  const json* title = _member(item, {"title"});
  const json* reason = _member(item, {"reason"});
  if (!start || !end || !start->is_number() || !end->is_number())
    throw Refused(which + " lacks a start or end in seconds");
  if (!score || !score->is_number()) throw Refused(which + " lacks a score");
  if (!title || !title->is_string()) throw Refused(which + " lacks a title");
  if (!reason || !reason->is_string()) throw Refused(which + " lacks a reason");

  const double s = start->get<double>();
  const double e = end->get<double>();
  if (!std::isfinite(s) || !std::isfinite(e) || e <= s)
    throw Refused(which + " does not end after it starts");
  if (s < -EDGE_TOLERANCE_SECONDS || e > m.duration + EDGE_TOLERANCE_SECONDS)
    throw Refused(which + " (" + _seconds(s) + "-" + _seconds(e) + " s) lies outside the video (0-" +
                  _seconds(m.duration) + " s)");
  const double v = score->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 100) throw Refused(which + " has a score outside 0-100");

  Highlight out;
  out.virality_score = std::llround(v);
  out.title = _title_of(title->get<std::string>());
  if (out.title.empty()) throw Refused(which + " has an empty title");
  out.reason = _cut(_one_line(reason->get<std::string>()), MAX_REASON_CODE_POINTS);
  if (out.reason.empty()) throw Refused(which + " has an empty reason");

  // The first word is the one starting nearest the model's start, the last the one ending
  // nearest its end (a tie leaves the word out): the model reads line times, the clip is cut
  // between words. Starts are in order and so are ends (units do not overlap).
  const auto& u = m.units;
  const auto k = static_cast<size_t>(
      std::partition_point(u.begin(), u.end(), [&](const Unit& x) { return x.start < s; }) - u.begin());
  size_t i = std::min(k, u.size() - 1);
  if (k > 0 && (k == u.size() || s - u[k - 1].start < u[k].start - s)) i = k - 1;
  const auto l = static_cast<size_t>(
      std::partition_point(u.begin(), u.end(), [&](const Unit& x) { return x.end < e; }) - u.begin());
  size_t j = l > 0 ? l - 1 : 0;
  if (l < u.size() && (l == 0 || u[l].end - e < e - u[l - 1].end)) j = l;
  j = std::max(i, j);
  // Times far from any word are not the transcript's: the model made them up.
  if (std::fabs(u[i].start - s) > MAX_SNAP_SECONDS || std::fabs(u[j].end - e) > MAX_SNAP_SECONDS)
    throw Refused(which + " (" + _seconds(s) + "-" + _seconds(e) + " s) does not start and end at words");
  const double words = u[j].end - u[i].start;
  if (words > r.hi + 1e-9)
    throw Refused(which + " is " + _seconds(words) + " s of speech, longer than " + _seconds(r.hi) + " s");

  // Room around the words, shared at the middle of the gap with a neighbouring word.
  double a = u[i].start - ROOM_SECONDS;
  if (i > 0) a = std::max(a, (u[i - 1].end + u[i].start) / 2);
  double b = u[j].end + ROOM_SECONDS;
  if (j + 1 < u.size()) b = std::min(b, (u[j].end + u[j + 1].start) / 2);
  a = std::max(0.0, a);
  b = std::min(m.duration, b);
  if (b - a > r.hi) {
    const double spare = r.hi - words;
    const double before = std::min(u[i].start - a, spare / 2);
    a = u[i].start - before;
    b = std::min(b, u[j].end + (spare - before));
  }
  if (b - a < r.lo) {
    // Too short: grow into the silence around it, never over a word the model left out.
    const double room_after = j + 1 < u.size() ? u[j + 1].start : m.duration;
    const double room_before = i > 0 ? u[i - 1].end : 0.0;
    b = std::min(room_after, a + r.lo);
    if (b - a < r.lo) a = std::max(room_before, b - r.lo);
    if (b - a < r.lo - 1e-9)
      throw Refused(which + " is " + _seconds(words) + " s of speech, shorter than " + _seconds(r.lo) + " s");
  }
  out.start_time = a;
  out.end_time = b;
  return out;
}

// The usable moments of an answer, or Refused for the whole of it.
//
// A moment with bad times or fields is dropped and the rest kept: one slip should not cost the
// user a model's whole reading of the video. But when most of the moments are bad the model did
// not read the transcript's times at all (made-up times, another video's length), and its other
// moments are no better than guesses, so the whole answer goes to the heuristic picker instead.
// Overlaps and moments beyond max_clips are choices, not faults: the higher scores win.
std::vector<Highlight> _checked(const json& doc, const Material& m, const Range& r,
                                int max_clips, std::string& note) {
  const json* list = doc.is_array() ? &doc : doc.is_object() ? _member(doc, {"moments", "highlights", "clips"}) : nullptr;
  if (!list || !list->is_array()) throw Refused("the answer has no list of moments");
  if (list->empty()) throw Refused("the answer holds no moments");

  std::vector<Highlight> valid;
  size_t bad = 0;
  std::string first_fault;
  for (size_t k = 0; k < list->size(); ++k) {
    try {
      valid.push_back(_moment((*list)[k], k, m, r));
    } catch (const Refused& e) {
      if (bad++ == 0) first_fault = e.what();
    }
  }
  if (valid.empty() || bad * 2 > list->size())
    throw Refused(std::to_string(bad) + " of its " + std::to_string(list->size()) +
                  " moments are unusable (" + first_fault + ")");

  // Ties go to the model's own order.
  std::stable_sort(valid.begin(), valid.end(), [](const Highlight& x, const Highlight& y) {
    return x.virality_score > y.virality_score;
  });
  std::vector<Highlight> chosen;
  size_t overlapping = 0, beyond = 0;
  for (const auto& h : valid) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const Highlight& o) {
          return h.start_time < o.end_time && o.start_time < h.end_time;
        })) {
      ++overlapping;
      continue;
    }
    if (chosen.size() >= static_cast<size_t>(max_clips)) {
      ++beyond;
      continue;
    }
    chosen.push_back(h);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Highlight& x, const Highlight& y) { return x.start_time < y.start_time; });

  std::vector<std::string> dropped;
  if (bad) dropped.push_back(std::to_string(bad) + " unusable (" + first_fault + ")");
  if (overlapping) dropped.push_back(std::to_string(overlapping) + " overlapping a better one");
  if (beyond) dropped.push_back(std::to_string(beyond) + " beyond the " + std::to_string(max_clips) + " allowed");
  for (size_t k = 0; k < dropped.size(); ++k) note += (k ? "; " : "") + dropped[k];
  return chosen;
}

// The text of an error answer worth showing: an OpenAI-style {"error": {"message"}}, Ollama's
// {"error": "..."}, or the start of the body.
std::string _error_detail(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  std::string detail;
  if (doc.is_object() && doc.contains("error")) {
    const json& e = doc["error"];
    if (e.is_string())
      detail = e.get<std::string>();
    else if (e.is_object() && e.contains("message") && e["message"].is_string())
      detail = e["message"].get<std::string>();
  }
  if (detail.empty()) detail = valid_utf8(body);
  return _cut(_one_line(detail), 200);
}

// The JSON in a chat completion's message content.
json _completion_json(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw Refused("the answer is not JSON");
  const json* choices = doc.is_object() ? _member(doc, {"choices"}) : nullptr;
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    throw Refused("the answer is not a chat completion (no choices)");
  const json& choice = (*choices)[0];
  // An answer that ran out of room (the output limit, or a transcript that filled the context)
  // ends this way, empty or cut short.
  const json* finish = _member(choice, {"finish_reason"});
  const bool cut_off = finish && finish->is_string() && finish->get<std::string>() == "length";
  const Refused cut("the answer was cut off at the model's length limit");
  const json* message = _member(choice, {"message"});
  const json* content = message && message->is_object() ? _member(*message, {"content"}) : nullptr;
  if (!content || !content->is_string() || strip_whitespace(content->get<std::string>()).empty()) {
    if (cut_off) throw cut;
    throw Refused("the answer has no message content");
  }
  try {
    return _content_json(content->get<std::string>());
  } catch (const Refused&) {
    if (cut_off) throw cut;
    throw;
  }
}

// The model's answer body, or Refused when there is none in time.
std::string _post(const ServiceBase& base, const std::string& body) {
  const auto client = service_client(base);
  if (!client) throw Refused("the TLS client could not be set up");
  const auto total = language_model_timeout();
  // The watchdog below ends the exchange at the time-out; httplib's own limits, a little later,
  // are there for the moment it cannot (a connection still being made).
  const auto margin = total + std::chrono::seconds(1);
  client->set_connection_timeout(margin);
  client->set_read_timeout(margin);
  client->set_write_timeout(margin);
  const auto started = std::chrono::steady_clock::now();

  httplib::Request req;
  req.method = "POST";
  req.path = base.prefix + "/chat/completions";
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept", "application/json");
  req.body = body;
  std::string answer;
  bool too_big = false;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (answer.size() + n > MAX_ANSWER_BYTES) {
      too_big = true;
      return false;
    }
    answer.append(data, n);
    return true;
  };

  // httplib's time-outs bound each wait, not the whole exchange, so a watchdog ends a model that
  // keeps the connection busy past the time-out (a slow start, a trickle of bytes).
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, late = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, total, [&] { return done; })) {
      late = true;
      client->stop();
    }
  });
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(req, res, error);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();

  const auto ms = total.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  if (late || (!sent && std::chrono::steady_clock::now() - started >= total))
    throw Refused("no answer within " + limit);
  if (too_big) throw Refused("the answer is larger than " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MiB");
  if (!sent) throw Refused("unreachable (" + httplib::to_string(error) + ")");
  if (res.status < 200 || res.status > 299) {
    std::string message = "answered with status " + std::to_string(res.status);
    if (const std::string detail = _error_detail(answer); !detail.empty()) message += ": " + detail;
    throw Refused(message);
  }
  return answer;
}

}  // namespace

void set_language_model_timeout(std::chrono::milliseconds timeout) { _timeout_ms = timeout.count(); }

std::chrono::milliseconds language_model_timeout() { return std::chrono::milliseconds(_timeout_ms.load()); }

std::optional<std::vector<Highlight>> ask_language_model(const HighlightRequest& request,
                                                         const HighlightLimits& limits) {
  const std::string url(strip_whitespace(settings.highlight_llm_url));
  const std::string model(strip_whitespace(settings.highlight_llm_model));
  if (url.empty() && model.empty()) return std::nullopt;
  if (url.empty() || model.empty()) {
    _log(std::string(url.empty() ? "highlight_llm_model" : "highlight_llm_url") +
         " is set but " + (url.empty() ? "highlight_llm_url" : "highlight_llm_model") +
         " is not, so no language model is asked; using the built-in picker");
    return std::nullopt;
  }
  const std::string who = "language model " + model + " at " + url;
  if (limits.max_clips <= 0) return std::vector<Highlight>{};  // nothing wanted, nothing to ask

  const Material m = _material(request);
  const Range r = _range(limits, m.duration);
  if (m.units.empty() || !(m.duration > 0) || !(r.hi > 0)) {
    _log(who + ": not asked, there is no speech to send; using the built-in picker");
    return std::nullopt;
  }
  const auto base = parse_service_base(url);
  if (!base) {
    _log(who + ": not an http:// or https:// URL of the form scheme://host[:port][/path]; using the "
               "built-in picker");
    return std::nullopt;
  }
  try {
    const json answer = _completion_json(_post(*base, _request_body(request, m, r, limits.max_clips, model)));
    std::string note;
    auto chosen = _checked(answer, m, r, limits.max_clips, note);
    _log(who + ": " + std::to_string(chosen.size()) + (chosen.size() == 1 ? " moment" : " moments") +
         " chosen" + (note.empty() ? "" : "; dropped " + note));
    return chosen;
  } catch (const Refused& e) {
    _log(who + ": " + e.what() + "; using the built-in picker");
    return std::nullopt;
  }
}

}  // namespace tarnwick
