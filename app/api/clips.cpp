#include "app/api/clips.h"

#include <httplib.h>

#include <filesystem>
#include <optional>

#include "app/api/clip_quote.h"
#include "app/api/http_util.h"
#include "app/config.h"
#include "app/db.h"
#include "app/models/views.h"
#include "app/pipeline/caption_words.h"
#include "app/utils/read_file.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/utf8.h"
#include "app/worker/job_lifecycle.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* CLIP_PATH = R"(/api/clips/([^/]+))";

void get_clip(const httplib::Request& req, httplib::Response& res) {
  Session session;
  auto clip = session.get_clip(req.matches[1].str());
  if (!clip) throw HttpError(404, "Clip not found");
  send_json_text(res, 200, clip_read_text(*clip));
}

constexpr size_t MAX_TITLE_CHARS = 200;

size_t _chars(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); pos += utf8_char_length(text, pos)) ++n;
  return n;
}

// The shortest clip that renders as what it says: shorter ranges come out as a frame or two of
// picture and a packet of sound, longer than the clip.
constexpr double MIN_CLIP_SECONDS = 0.5;

bool _has_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The job's transcript, which the captions of a clip never edited come from. A cache that
// cannot be read is answered in plain words, naming what to do.
Transcript _transcript_of(const Clip& clip) {
  const fs::path file = settings.work_dir / clip.job_id / "transcript.json";
  const std::optional<std::string> text = read_file_if_present(file);
  if (!text) throw HttpError(409, "The clip's job has no transcript yet");
  try {
    return transcript_from_json(*text);
  } catch (const std::exception&) {
    throw HttpError(500, "The job's transcript cache work/" + clip.job_id +
                             "/transcript.json cannot be read; delete it to have it made again");
  }
}

// The edit: new times (back to pending, re-render queued) and/or a new title (stored as it
// is: the title is not part of the picture). The body is checked before the clip is looked
// up, so a bad body is 422 whether or not the clip exists.
void edit_clip(const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json body = json_object_body(req);
  const bool has_times =
      body.contains("start_time") || body.contains("end_time") || !body.contains("title");
  double start_time = 0, end_time = 0;
  if (has_times) {
    start_time = number_member(body, "start_time");
    end_time = number_member(body, "end_time");
  }
  std::optional<std::string> title;
  if (body.contains("title")) {
    if (!body["title"].is_string()) throw HttpError(422, "Field 'title' must be a string");
    title = valid_utf8(strip_whitespace(body["title"].get<std::string>()));
    const size_t chars = _chars(*title);
    if (chars == 0 || chars > MAX_TITLE_CHARS)
      throw HttpError(422, "Field 'title' must be 1 to 200 characters long");
    // A title is a file name in the clips archive and a line on the page.
    if (_has_control_characters(*title))
      throw HttpError(422, "Field 'title' must be one line of text, without control characters");
  }

  ClipChange change;
  change.title = title;
  {
    Session session;
    auto clip = session.get_clip(req.matches[1].str());
    if (!clip) throw HttpError(404, "Clip not found");
    if (has_times && end_time <= start_time)
      throw HttpError(400, "end_time must be after start_time");
    if (has_times && end_time - start_time < MIN_CLIP_SECONDS)
      throw HttpError(400, "A clip must be at least " + format_fixed(MIN_CLIP_SECONDS, 1) +
                               " seconds long");
    if (has_times) {
      // Times outside the video were stored and rendered as a shorter (or empty) file than the
      // clip claimed. Before the job has probed its video only the start can be checked.
      const auto job = session.get_job(clip->job_id);
      const std::optional<double> length = job ? job->duration_seconds : std::nullopt;
      if (start_time < 0 || (length && end_time > *length)) {
        const std::string shown = length ? format_fixed(*length, 2) : "";
        throw HttpError(400, length ? "The video is " + shown +
                                          " seconds long: start_time must be at least 0 and " +
                                          "end_time at most " + shown
                                    : std::string("start_time must be at least 0"));
      }
      change.start_time = start_time;
      change.end_time = end_time;
    }
  }
  // Edited captions cover the clip's old range; where the new range reaches past it, the
  // transcript's words take over.
  const auto words_for_times = [&](const Clip& before,
                                   const std::optional<std::string>& edited)
      -> std::optional<std::string> {
    if (!edited) return std::nullopt;
    Transcript transcript;
    try {
      transcript = _transcript_of(before);
    } catch (const HttpError&) {
      // Without a transcript only the edited words still inside can be shown.
    }
    return caption_words_after_trim(*edited, before.start_time, before.end_time, transcript,
                                    start_time, end_time);
  };
  change.quote = clip_quote;
  const auto clip = change_clip(req.matches[1].str(), change, words_for_times);
  send_json_text(res, 200, clip_read_text(*clip));
}

// {"clip_id", "edited", "words": [{"start", "end", "text"}, ...]}: what the captions show.
void _send_words(httplib::Response& res, const Clip& clip, const std::vector<Word>& words,
                 bool edited) {
  std::string text;
  JsonObjectWriter w(text);
  w.text("clip_id", clip.id).boolean("edited", edited).raw("words", caption_words_to_json(words));
  w.close();
  send_json_text(res, 200, std::move(text));
}

void get_clip_words(const httplib::Request& req, httplib::Response& res) {
  Session session;
  auto clip = session.get_clip(req.matches[1].str());
  if (!clip) throw HttpError(404, "Clip not found");
  const auto edited = session.clip_words(clip->id);
  const Transcript transcript = edited ? Transcript{} : _transcript_of(*clip);
  _send_words(res, *clip,
              clip_caption_words(edited, transcript, clip->start_time, clip->end_time),
              edited.has_value());
}

// Replaces the clip's caption words and queues a re-render. A list that fails a check is
// refused with 422 naming the first bad word, and nothing is stored.
void put_clip_words(const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json body = json_object_body(req);
  if (!body.contains("words") || !body["words"].is_array())
    throw HttpError(422, "Field 'words' must be an array of {start, end, text}");
  std::vector<Word> words;
  for (const auto& w : body["words"]) {
    const std::string where = "word " + std::to_string(words.size() + 1);
    if (!w.is_object()) throw HttpError(422, where + ": must be an object {start, end, text}");
    if (!w.contains("text") || !w["text"].is_string())
      throw HttpError(422, where + ": 'text' must be a string");
    if (!w.contains("start") || !w["start"].is_number() || !w.contains("end") ||
        !w["end"].is_number())
      throw HttpError(422, where + ": 'start' and 'end' must be numbers");
    words.push_back(
        Word{w["start"].get<double>(), w["end"].get<double>(), w["text"].get<std::string>()});
  }

  {
    Session session;
    auto clip = session.get_clip(req.matches[1].str());
    if (!clip) throw HttpError(404, "Clip not found");
    try {
      check_caption_words(words, clip->start_time, clip->end_time);
    } catch (const std::invalid_argument& e) {
      throw HttpError(422, e.what());
    }
  }
  ClipChange change;
  change.words_json = caption_words_to_json(words);
  change.quote = clip_quote;
  const auto clip = change_clip(req.matches[1].str(), change);
  _send_words(res, *clip, words, true);
}

}  // namespace

void register_clip_routes(httplib::Server& server) {
  server.Get(CLIP_PATH, get_clip);
  server.Patch(CLIP_PATH, edit_clip);
  server.Get(R"(/api/clips/([^/]+)/words)", get_clip_words);
  server.Put(R"(/api/clips/([^/]+)/words)", put_clip_words);
}

}  // namespace tarnwick
