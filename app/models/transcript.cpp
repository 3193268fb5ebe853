/*
 * Picks words and caption text out of a transcript by time, and converts transcripts to and from
 * JSON. Reading goes through typed_member, which checks the enclosing object and the member's type
 * and throws std::runtime_error with the path of the fault. The path is extended at each level,
 * from the document to a segment to a word, and the first fault ends the read with no partial
 * transcript returned.
 */
#include "app/models/transcript.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/utils/json_members.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string strip(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(space);
  // Blank text has to leave here, because the length below is worked out from two found positions.
  // For "  hi " those are 2 and 3, so two characters are kept.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// --- reading the JSON form: every member required, each failure names where it is --------

// `where` is the path of `object` ("segments[2].words[0]"), empty for the document itself.
std::string path_of(const std::string& where, const char* name) {
  return where.empty() ? name : where + "." + name;
}

// The member `name` of `object` (at `where`) when it holds `type`.
const ordered_json& typed_member(const ordered_json& object, const char* name,
                                 const std::string& where, JsonType type) {
  // Checked before the lookup so that an element of the wrong kind is itself blamed, as in
  // "segments[2] is not an object", rather than a member of it.
  if (!object.is_object()) {
    throw std::runtime_error("transcript JSON: " + (where.empty() ? "the document" : where) +
                             " is not an object");
  }
  return json_member(object, name, type, [&](JsonMemberFault fault) {
    throw std::runtime_error("transcript JSON: " + path_of(where, name) +
                             (fault == JsonMemberFault::missing
                                  ? std::string(" is missing")
                                  : std::string(" is not ") + json_type_phrase(type)));
  });
}

double number_member(const ordered_json& object, const char* name, const std::string& where) {
  return typed_member(object, name, where, JsonType::number).get<double>();
}

std::string text_member(const ordered_json& object, const char* name, const std::string& where) {
  return typed_member(object, name, where, JsonType::string).get<std::string>();
}

const ordered_json& array_member(const ordered_json& object, const char* name,
                                 const std::string& where) {
  return typed_member(object, name, where, JsonType::array);
}

}  // namespace

// Returns copies of the words lying wholly inside the range, both ends included. For 10 to 20, a
// word at 19.5-20.0 is kept and one at 9.8-10.1 is dropped.
std::vector<Word> Transcript::words_in_range(double start, double end) const {
  std::vector<Word> out;
  for (const TranscriptSegment& segment : segments) {
    // Skips a segment by its own times, so a word is found only if its segment also touches the
    // range.
    if (segment.end < start || segment.start > end) continue;
    for (const Word& word : segment.words) {
      if (word.start >= start && word.end <= end) out.push_back(word);
    }
  }
  return out;
}

// Builds the text from the timed words, not from segment.text, so it matches what words_in_range
// selects.
std::string Transcript::text_in_range(double start, double end) const {
  std::string out;
  for (const Word& word : words_in_range(start, end)) {
    const std::string text = strip(word.text);
    // Skipping blank words before the separator is added keeps double spaces out of the result.
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

std::string transcript_to_json(const Transcript& t) {
  ordered_json segments = ordered_json::array();
  for (const TranscriptSegment& segment : t.segments) {
    ordered_json words = ordered_json::array();
    for (const Word& word : segment.words) {
      // A brace list whose entries are all pairs starting with a string becomes a JSON object, not
      // an array. The word's text is written unstripped, so its spaces survive a round trip.
      words.push_back(ordered_json{{"start", word.start}, {"end", word.end}, {"text", word.text}});
    }
    segments.push_back(ordered_json{{"start", segment.start},
                                    {"end", segment.end},
                                    {"text", segment.text},
                                    {"words", std::move(words)}});
  }
  // A recogniser can split a multi-byte character between two tokens; the writer turns such
  // stray bytes into U+FFFD rather than failing the whole job at its last step.
  return to_json_text(ordered_json{{"segments", std::move(segments)}}, 2);
}

Transcript transcript_from_json(const std::string& text) {
  // Must outlive both loops, which walk references into it.
  ordered_json document;
  try {
    document = ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    throw std::runtime_error(std::string("transcript JSON is not valid JSON: ") + e.what());
  }
  Transcript out;
  for (const ordered_json& s : array_member(document, "segments", "")) {
    // Each segment is appended at the end of its pass, so the size here is the index of the one
    // being read. The words below are numbered the same way, giving paths such as
    // segments[2].words[0].
    const std::string where = "segments[" + std::to_string(out.segments.size()) + "]";
    TranscriptSegment segment;
    segment.start = number_member(s, "start", where);
    segment.end = number_member(s, "end", where);
    segment.text = text_member(s, "text", where);
    for (const ordered_json& w : array_member(s, "words", where)) {
      const std::string word_where = where + ".words[" + std::to_string(segment.words.size()) + "]";
      Word word;
      word.start = number_member(w, "start", word_where);
      word.end = number_member(w, "end", word_where);
      word.text = text_member(w, "text", word_where);
      segment.words.push_back(std::move(word));
    }
    out.segments.push_back(std::move(segment));
  }
  return out;
}

}  // namespace tarnwick
