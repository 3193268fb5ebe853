#include "app/highlights/protocol.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/utils/json_members.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// --- reading a request (the service's side) ---------------------------------------------------

std::string path_of(const std::string& where, const char* name) {
  return where.empty() ? std::string(name) : where + "." + name;
}

const json& request_member(const json& obj, const char* name, const std::string& where,
                           JsonType type) {
  return json_member(obj, name, type, [&](JsonMemberFault fault) {
    if (fault == JsonMemberFault::missing)
      throw HighlightRequestError((where.empty() ? "" : where + ": ") + "missing member '" + name +
                                  "'");
    throw HighlightRequestError(path_of(where, name) + ": expected " + json_type_phrase(type));
  });
}

double request_number(const json& obj, const char* name, const std::string& where) {
  const double d = request_member(obj, name, where, JsonType::number).get<double>();
  if (!std::isfinite(d))
    throw HighlightRequestError(path_of(where, name) + ": number out of range");
  return d;
}

const json& request_object_at(const json& v, const char* name, size_t i) {
  if (!v.is_object())
    throw HighlightRequestError(std::string(name) + "[" + std::to_string(i) +
                                "]: expected an object");
  return v;
}

// --- reading an answer (the client's side) ----------------------------------------------------

// `kind` names the expected type in the message ("number", "text", "integer").
const json& answer_member(const json& h, size_t index, const char* name, JsonType type,
                          const char* kind) {
  return json_member(h, name, type, [&](JsonMemberFault fault) {
    const std::string where = "highlight " + std::to_string(index);
    if (fault == JsonMemberFault::missing)
      throw std::runtime_error("Highlight service answer: " + where + " lacks '" + name + "'");
    throw std::runtime_error("Highlight service answer: " + where + " has a non-" + kind + " '" +
                             name + "'");
  });
}

double answer_number(const json& h, size_t index, const char* name) {
  return answer_member(h, index, name, JsonType::number, "number").get<double>();
}

std::string answer_text(const json& h, size_t index, const char* name) {
  return answer_member(h, index, name, JsonType::string, "text").get<std::string>();
}

// Whole numbers only; 87.0 is accepted as 87 because some JSON writers print every number as a
// float, but 87.5 is refused rather than silently truncated.
long long answer_integer(const json& h, size_t index, const char* name) {
  const json& v = answer_member(h, index, name, JsonType::number, "integer");
  const auto fail = [&](const char* what) {
    return std::runtime_error("Highlight service answer: highlight " + std::to_string(index) +
                              " has " + what + " '" + name + "'");
  };
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw fail("an out-of-range");
    return v.get<long long>();
  }
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d)) throw fail("a non-integer");
  if (std::fabs(d) >= 9.0e18) throw fail("an out-of-range");
  return static_cast<long long>(d);
}

// transcript_segments[index] of a request, every member checked.
TranscriptSegment _segment_from_request(const json& element, size_t index) {
  const json& s = request_object_at(element, "transcript_segments", index);
  const std::string where = "transcript_segments[" + std::to_string(index) + "]";
  TranscriptSegment seg;
  seg.start = request_number(s, "start", where);
  seg.end = request_number(s, "end", where);
  seg.text = request_member(s, "text", where, JsonType::string).get<std::string>();
  if (s.contains("words")) {
    const json& words = request_member(s, "words", where, JsonType::array);
    const std::string words_where = where + ".words";
    seg.words.reserve(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
      const std::string word_where = words_where + "[" + std::to_string(k) + "]";
      if (!words[k].is_object()) throw HighlightRequestError(word_where + ": expected an object");
      Word w;
      w.start = request_number(words[k], "start", word_where);
      w.end = request_number(words[k], "end", word_where);
      w.text = request_member(words[k], "text", word_where, JsonType::string).get<std::string>();
      seg.words.push_back(std::move(w));
    }
  }
  return seg;
}

// energy_spikes[index] of a request, every member checked.
EnergySpike _spike_from_request(const json& element, size_t index) {
  const json& s = request_object_at(element, "energy_spikes", index);
  const std::string where = "energy_spikes[" + std::to_string(index) + "]";
  EnergySpike spike;
  spike.start_time = request_number(s, "start_time", where);
  spike.end_time = request_number(s, "end_time", where);
  spike.peak_db = request_number(s, "peak_db", where);
  spike.z_score = request_number(s, "z_score", where);
  return spike;
}

}  // namespace

ordered_json highlight_to_json(const Highlight& h) {
  return ordered_json{{"start_time", h.start_time},
                      {"end_time", h.end_time},
                      {"title", h.title},
                      {"reason", h.reason},
                      {"virality_score", h.virality_score}};
}

std::string highlight_request_to_json(const std::vector<TranscriptSegment>& transcript_segments,
                                      const std::vector<EnergySpike>& spikes,
                                      double video_duration, const HighlightChoices& choices) {
  ordered_json segments = ordered_json::array();
  for (const auto& s : transcript_segments) {
    ordered_json seg{{"start", s.start}, {"end", s.end}, {"text", s.text}};
    // Word times let a picker cut between words and in pauses; a service that does not know
    // the member ignores it.
    if (!s.words.empty()) {
      ordered_json words = ordered_json::array();
      for (const auto& w : s.words)
        words.push_back(ordered_json{{"start", w.start}, {"end", w.end}, {"text", w.text}});
      seg["words"] = std::move(words);
    }
    segments.push_back(std::move(seg));
  }
  ordered_json energy = ordered_json::array();
  for (const auto& s : spikes) {
    energy.push_back(ordered_json{{"start_time", s.start_time},
                                  {"end_time", s.end_time},
                                  {"peak_db", s.peak_db},
                                  {"z_score", s.z_score}});
  }
  ordered_json body;
  body["video_duration"] = video_duration;
  body["transcript_segments"] = std::move(segments);
  body["energy_spikes"] = std::move(energy);
  if (choices.max_clips) body["max_clips"] = *choices.max_clips;
  if (choices.min_seconds) body["min_seconds"] = *choices.min_seconds;
  if (choices.max_seconds) body["max_seconds"] = *choices.max_seconds;
  // A transcript can carry bytes that are not UTF-8 (a recogniser splitting a character);
  // they are replaced rather than failing the whole job.
  return to_compact_json(body);
}

HighlightRequest highlight_request_from_json(const std::string& body) {
  // Each segment and spike is taken out of the document as soon as it is parsed, so the tree
  // never holds more than one of them: a whole tree of a 32 MB transcript took some twenty
  // times its size.
  HighlightRequest req;
  std::string array;  // the top-level member whose elements are being read, if one of ours
  size_t index = 0;
  auto take = [&](const json& element) {
    if (array == "transcript_segments")
      req.segments.push_back(_segment_from_request(element, index));
    else
      req.spikes.push_back(_spike_from_request(element, index));
    ++index;
  };
  std::string key;  // the last top-level member name
  const json::parser_callback_t element_taker = [&](int depth, json::parse_event_t event,
                                                    json& parsed) {
    using E = json::parse_event_t;
    if (depth == 1 && event == E::key) {
      key = parsed.get<std::string>();
    } else if (depth == 1 && event == E::array_start) {
      array = (key == "transcript_segments" || key == "energy_spikes") ? key : "";
      index = 0;
      // A repeated member replaces the earlier one, as in the tree.
      if (array == "transcript_segments") req.segments.clear();
      if (array == "energy_spikes") req.spikes.clear();
    } else if (depth == 1 && (event == E::array_end || event == E::object_start)) {
      array.clear();
    } else if (depth == 2 && !array.empty() &&
               (event == E::object_end || event == E::value || event == E::array_end)) {
      take(parsed);
      return false;  // taken: not kept in the tree
    } else if (depth == 2 && !array.empty() && event == E::array_start) {
      take(parsed);  // not an object: refused
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body, element_taker);
  } catch (const json::parse_error& e) {
    throw HighlightRequestError("Body is not valid JSON (error at byte " + std::to_string(e.byte) +
                                ")");
  } catch (const json::exception&) {
    // The parser reports a number too large for a double this way.
    throw HighlightRequestError("Body is not valid JSON (a number is out of range)");
  }
  if (!doc.is_object()) throw HighlightRequestError("Body must be a JSON object");

  req.video_duration = request_number(doc, "video_duration", "");
  // The arrays are there, emptied of what was taken from them.
  request_member(doc, "transcript_segments", "", JsonType::array);
  request_member(doc, "energy_spikes", "", JsonType::array);

  if (doc.contains("max_clips")) {
    const double n = request_number(doc, "max_clips", "");
    if (n != std::floor(n) || std::fabs(n) > 1e9)
      throw HighlightRequestError("max_clips: expected a whole number");
    req.choices.max_clips = static_cast<long long>(n);
  }
  if (doc.contains("min_seconds")) req.choices.min_seconds = request_number(doc, "min_seconds", "");
  if (doc.contains("max_seconds")) req.choices.max_seconds = request_number(doc, "max_seconds", "");
  return req;
}

std::string highlight_answer_to_json(const std::vector<Highlight>& highlights) {
  ordered_json list = ordered_json::array();
  for (const auto& h : highlights) {
    list.push_back(highlight_to_json(h));
  }
  ordered_json answer;
  answer["highlights"] = std::move(list);
  return to_compact_json(answer);
}

std::vector<Highlight> highlight_answer_from_json(const std::string& body, const std::string& url) {
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::parse_error& e) {
    throw std::runtime_error("Highlight service at " + url +
                             " answered with a body that is not JSON (error at byte " +
                             std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    // The parser reports a number too large for a double this way.
    throw std::runtime_error("Highlight service at " + url +
                             " answered with a body that is not JSON (a number is out of range)");
  }
  if (!parsed.is_object() || !parsed.contains("highlights"))
    throw std::runtime_error("Highlight service answer from " + url + " lacks 'highlights'");
  const json& list = parsed["highlights"];
  if (!list.is_array())
    throw std::runtime_error("Highlight service answer from " + url +
                             ": 'highlights' is not an array");

  std::vector<Highlight> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const json& h = list[i];
    if (!h.is_object())
      throw std::runtime_error("Highlight service answer: highlight " + std::to_string(i) +
                               " is not an object");
    Highlight item;
    item.start_time = answer_number(h, i, "start_time");
    item.end_time = answer_number(h, i, "end_time");
    item.title = answer_text(h, i, "title");
    item.reason = answer_text(h, i, "reason");
    item.virality_score = answer_integer(h, i, "virality_score");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tarnwick
