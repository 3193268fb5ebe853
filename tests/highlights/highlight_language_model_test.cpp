// The built-in highlight service with a language model: a stand-in chat-completions server on
// loopback answers as a model would (or would not), and the service's route is asked over HTTP
// as the worker asks it.
#include "app/highlights/language_model.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/api/highlights.h"
#include "app/config.h"
#include "app/highlights/protocol.h"
#include "app/highlights/service.h"
#include "support/highlight_fixtures.h"
#include "support/http_test_server.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::HttpTestServer;

// A chat answer whose message content is `content`.
std::string completion(const std::string& content, const char* finish = "stop") {
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"model", "tiny"},
              {"choices", json::array({json{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", finish}}})}}
      .dump();
}

json moment(double start, double end, double score, std::string title,
            std::string reason = "A question answered with a number.") {
  return json{{"start", start}, {"end", end}, {"score", score}, {"title", title}, {"reason", reason}};
}

std::string moments(const json& list) { return json{{"moments", list}}.dump(); }

// How the stand-in model behaves.
enum class Pace { prompt, silent, trickling };

struct StandIn {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int requests = 0;
  std::string path, body;
  int status = 200;
  std::string answer;
  Pace pace = Pace::prompt;
};

std::vector<Word> all_words(const HighlightRequest& r) {
  std::vector<Word> out;
  for (const auto& s : r.segments) out.insert(out.end(), s.words.begin(), s.words.end());
  return out;
}

bool ends_sentence(const std::string& word) {
  const auto at = word.find_last_not_of("\"')");
  return at != std::string::npos && std::string(".!?").find(word[at]) != std::string::npos;
}

const test::HighlightFixture& fixture(const std::string& name) {
  static const auto all = test::load_highlight_fixtures();
  for (const auto& f : all)
    if (f.name == name) return f;
  throw std::runtime_error("no test transcript " + name);
}

class HighlightLanguageModel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    settings.highlight_min_seconds = 15.0;
    settings.highlight_max_seconds = 60.0;
    settings.highlight_max_clips = 8;
    settings.highlight_llm_url = model_.base() + "/v1";
    settings.highlight_llm_model = "tiny";
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(stand_in_.mutex);
      stand_in_.released = true;
    }
    stand_in_.cv.notify_all();
    settings = saved_;
    set_language_model_timeout(std::chrono::seconds(60));
  }

  void answer(int status, std::string body, Pace pace = Pace::prompt) {
    std::lock_guard<std::mutex> lock(stand_in_.mutex);
    stand_in_.status = status;
    stand_in_.answer = std::move(body);
    stand_in_.pace = pace;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(stand_in_.mutex);
    return stand_in_.requests;
  }

  // The built-in service's answer to `body`, and what it wrote to server.log meanwhile.
  std::vector<Highlight> ask(const std::string& body, std::string& log) {
    httplib::Client client(service_.base());
    client.set_read_timeout(std::chrono::seconds(30));
    testing::internal::CaptureStderr();
    const auto res = client.Post("/v1/highlights", body, "application/json");
    log = testing::internal::GetCapturedStderr();
    if (!res || res->status != 200) throw std::runtime_error("the highlight route did not answer");
    return highlight_answer_from_json(res->body, "route");
  }

  static void expect_heuristic(const std::vector<Highlight>& got, const HighlightRequest& request) {
    const auto expected = pick_highlights(request, highlight_limits_from_settings());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_time, expected[i].start_time);
      EXPECT_EQ(got[i].end_time, expected[i].end_time);
      EXPECT_EQ(got[i].title, expected[i].title);
      EXPECT_EQ(got[i].virality_score, expected[i].virality_score);
    }
  }

  Settings saved_;
  StandIn stand_in_;
  HttpTestServer model_{[this](httplib::Server& s) {
    s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(stand_in_.mutex);
      ++stand_in_.requests;
      stand_in_.path = req.path;
      stand_in_.body = req.body;
      res.status = stand_in_.status;
      const std::string body = stand_in_.answer;
      if (stand_in_.pace == Pace::silent) {
        stand_in_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return stand_in_.released; });
        res.set_content(body, "application/json");
      } else if (stand_in_.pace == Pace::trickling) {
        // A space every 50 ms for two seconds, then a good answer: no single wait is long,
        // the whole is.
        auto sent = std::make_shared<int>(0);
        res.set_chunked_content_provider("application/json", [this, sent, body](size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          bool released = false;
          {
            std::lock_guard<std::mutex> l(stand_in_.mutex);
            released = stand_in_.released;
          }
          if (++*sent < 40 && !released) return sink.write(" ", 1);
          sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(body, "application/json");
      }
    });
  }};
  HttpTestServer service_{[](httplib::Server& s) { register_highlight_routes(s); }};
};

// Nothing leaves the machine unless both settings are set; one alone says so in the log.
TEST_F(HighlightLanguageModel, UnsetSettingsSendNothing) {
  const auto& f = fixture("talk-sleep");
  answer(200, completion(moments(json::array({moment(35.6, 63.9, 90, "Seven to nine hours")}))));
  const std::string url = settings.highlight_llm_url;
  struct Case {
    std::string url, model;
    const char* log;  // part of the log; "" for none at all
  };
  const Case cases[] = {
      {"", "", ""},
      {url, "", "highlight_llm_url is set but highlight_llm_model is not"},
      {"", "tiny", "highlight_llm_model is set but highlight_llm_url is not"},
      {"  ", " \t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url '" + c.url + "', model '" + c.model + "'");
    settings.highlight_llm_url = c.url;
    settings.highlight_llm_model = c.model;
    std::string log;
    const auto got = ask(f.body, log);
    EXPECT_EQ(requests(), 0);
    expect_heuristic(got, f.request);
    if (*c.log)
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
  }
}

// The model's moments are used, moved onto the words' edges: the words inside are the ones
// the model's times point at, no edge falls inside a word, and at most 0.3 s of room is left
// around the words. Titles are cleaned and cut; the answer comes back in time order.
TEST_F(HighlightLanguageModel, AGoodAnswerIsUsedOnTheWordsEdges) {
  for (const char* name : {"talk-sleep", "talk-sleep.sphinx"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    const auto words = all_words(f.request);
    ASSERT_EQ(f.marked.size(), 4u);
    const auto& m = f.marked;
    // As a model gives them: rounded line times, a start a little inside the first word or a
    // little before it in the pause, an end a little short of the last word's.
    const json list = json::array({
        moment(std::round(m[2].start * 10) / 10, std::round(m[2].end * 10) / 10, 95,
               "  \"Three things I would change tomorrow\"  ", "A list of three,\n with a claim."),
        moment(m[0].start + 0.05, m[0].end - 0.04, 88,
               "How much sleep does an adult actually need? Seven to nine hours, every study says so"),
        moment(m[3].start - 0.1, m[3].end, 61.6, "Sleep is a safety rule"),
        moment(m[1].start, m[1].end + 0.02, 70, "It turns out the bugs were written after midnight"),
    });
    answer(200, completion(moments(list)));
    std::string log;
    const auto got = ask(f.body, log);
    EXPECT_NE(log.find("highlights: language model tiny at " + settings.highlight_llm_url +
                       ": 4 moments chosen\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(got.size(), 4u);
    const char* const titles[] = {"How much sleep does an adult actually need? Seven to nine",
                                  "It turns out the bugs were written after midnight",
                                  "Three things I would change tomorrow", "Sleep is a safety rule"};
    const long long scores[] = {88, 70, 95, 62};
    for (size_t k = 0; k < got.size(); ++k) {
      const Highlight& h = got[k];
      const auto& mark = m[k];
      SCOPED_TRACE(h.title);
      if (k > 0) {
        EXPECT_LE(got[k - 1].end_time, h.start_time);
      }
      EXPECT_EQ(h.title, titles[k]);
      EXPECT_EQ(h.virality_score, scores[k]);
      EXPECT_EQ(h.reason, k == 2 ? "A list of three, with a claim." : "A question answered with a number.");
      for (const auto& w : words) {
        EXPECT_FALSE(w.start < h.start_time && h.start_time < w.end) << "starts inside" << w.text;
        EXPECT_FALSE(w.start < h.end_time && h.end_time < w.end) << "ends inside" << w.text;
        const bool in_clip = w.start >= h.start_time && w.end <= h.end_time;
        const bool marked = w.start >= mark.start - 1e-6 && w.end <= mark.end + 1e-6;
        EXPECT_EQ(in_clip, marked) << w.text << " at " << w.start;
      }
      EXPECT_LE(mark.start - h.start_time, 0.3 + 1e-9);
      EXPECT_LE(h.end_time - mark.end, 0.3 + 1e-9);
    }
  }
}

// Speech without pauses (a word every 0.5 s, 0.1 s apart, one sentence per 5 s segment) over
// [from, to), with or without word times.
void add_fast_speech(HighlightRequest& r, double from, double to, bool with_words) {
  for (double t = from; t + 5.0 <= to + 1e-9; t += 5.0) {
    TranscriptSegment s;
    s.start = t;
    s.end = t + 4.9;
    for (int i = 0; i < 10; ++i) {
      const std::string text = i == 9 ? " done." : i == 0 ? " Then" : " word";
      s.text += text;
      if (with_words) s.words.push_back({t + 0.5 * i, t + 0.5 * i + 0.4, text});
    }
    r.segments.push_back(s);
  }
}

// The edges fall between the words the model's times point at, sharing a short gap with the
// neighbouring word, on word times or, without them, on segment times; a moment short of the
// shortest length grows into the silence after it, never over a word.
TEST_F(HighlightLanguageModel, EdgesFallBetweenWordsEvenWithoutPauses) {
  struct Case {
    const char* name;
    HighlightRequest request;
    double start, end;  // the model's
    double a, b;        // the clip's
  };
  std::vector<Case> cases;
  for (bool with_words : {true, false}) {
    Case c{with_words ? "words, no pauses" : "segments only, no pauses", {}, 20.05, 44.93, 19.95, 44.95};
    c.request.video_duration = 120.0;
    add_fast_speech(c.request, 0.0, 120.0, with_words);
    cases.push_back(std::move(c));
  }
  {
    Case c{"grown into the silence after", {}, 15.0, 24.9, 14.95, 29.95};
    c.request.video_duration = 60.0;
    add_fast_speech(c.request, 0.0, 25.0, true);
    add_fast_speech(c.request, 40.0, 60.0, true);
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, completion(moments(json::array({moment(c.start, c.end, 90, "Then done")}))));
    std::string log;
    const auto got = ask(highlight_request_to_json(c.request.segments, {}, c.request.video_duration), log);
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_NEAR(got[0].start_time, c.a, 1e-9);
    EXPECT_NEAR(got[0].end_time, c.b, 1e-9);
  }
}

// What the model is sent: one chat request in the protocol's form, with the transcript as lines
// that start where a sentence starts (or, without punctuation, after a pause), carrying every
// word in order with its line's times, and the loudness spikes.
TEST_F(HighlightLanguageModel, TheRequestCarriesTheTranscriptAsTimedLines) {
  for (const char* name : {"talk-sleep", "talk-sleep.sphinx"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    answer(200, completion(moments(json::array({moment(f.marked[0].start, f.marked[0].end, 80, "T")}))));
    std::string log;
    ask(f.body, log);
    std::string path, body;
    {
      std::lock_guard<std::mutex> lock(stand_in_.mutex);
      path = stand_in_.path;
      body = stand_in_.body;
    }
    EXPECT_EQ(path, "/v1/chat/completions");
    const json sent = json::parse(body);
    EXPECT_EQ(sent["model"], "tiny");
    EXPECT_EQ(sent["temperature"], 0);
    EXPECT_EQ(sent["response_format"], json({{"type", "json_object"}}));
    EXPECT_EQ(sent["stream"], false);
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_EQ(sent["messages"][1]["role"], "user");
    const std::string system = sent["messages"][0]["content"];
    EXPECT_NE(system.find("between 15.00 and 60.00 seconds"), std::string::npos) << system;
    EXPECT_NE(system.find("At most 8 moments"), std::string::npos) << system;

    const std::string user = sent["messages"][1]["content"];
    const auto words = all_words(f.request);
    std::istringstream in(user);
    const std::regex line_form(R"(\[(\d+\.\d\d)-(\d+\.\d\d)\] (.+))");
    size_t next = 0, lines = 0;
    for (std::string line; std::getline(in, line) && line != "Loud moments:";) {
      std::smatch got;
      if (!std::regex_match(line, got, line_form)) continue;
      ++lines;
      ASSERT_LT(next, words.size()) << line;
      SCOPED_TRACE(line);
      EXPECT_NEAR(std::stod(got[1]), words[next].start, 0.0051);
      if (next > 0) {
        const Word& before = words[next - 1];
        if (f.engine == "whisper") {
          EXPECT_TRUE(ends_sentence(before.text)) << before.text;
        } else {
          EXPECT_GE(words[next].start - before.end, 0.2);
        }
      }
      std::istringstream said(got[3].str());
      for (std::string w; said >> w; ++next) {
        ASSERT_LT(next, words.size());
        EXPECT_EQ(" " + w, words[next].text);
      }
      EXPECT_NEAR(std::stod(got[2]), words[next - 1].end, 0.0051);
    }
    EXPECT_EQ(next, words.size());
    EXPECT_GT(lines, 15u);
    for (const auto& s : f.request.spikes) {
      char spike[64];
      std::snprintf(spike, sizeof spike, "[%.2f-%.2f] %.1f standard deviations", s.start_time,
                    s.end_time, s.z_score);
      EXPECT_NE(user.find(spike), std::string::npos) << spike;
    }
  }
}

// Models that ignore the JSON answer format still write the JSON somewhere, and some name the
// members after the highlight protocol: all of these give the same moment.
TEST_F(HighlightLanguageModel, TheAnswerFormsModelsWriteAreRead) {
  const auto& f = fixture("talk-sleep");
  const auto& m = f.marked[1];
  const std::string plain = moments(json::array({moment(m.start, m.end, 77, "It turns out")}));
  const std::string contents[] = {
      plain,
      "```json\n" + plain + "\n```",
      "<think>The story {with a turn} is the best.</think>\n" + plain,
      "Here you are:\n" + plain + "\nEnjoy!",
      json{{"highlights", json::array({json{{"start_time", m.start}, {"end_time", m.end}, {"virality_score", 77},
                                            {"title", "It turns out"}, {"reason", "A story with a turn."}}})}}
          .dump(),
      json::array({moment(m.start, m.end, 77, "It turns out")}).dump(),
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    answer(200, completion(content));
    std::string log;
    const auto got = ask(f.body, log);
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0].title, "It turns out");
    EXPECT_EQ(got[0].virality_score, 77);
    EXPECT_LE(got[0].start_time, m.start);
    EXPECT_GE(got[0].end_time, m.end);
  }
}

// Moments that cannot be cut as the model says are dropped, the others kept: outside the
// video, too long or too short for the limits, away from any word, a score off the scale, no
// title. Overlaps and moments beyond max_clips go to the higher score.
TEST_F(HighlightLanguageModel, BadMomentsAreDroppedAndTheRestKept) {
  const auto& f = fixture("talk-sleep");
  const auto& m = f.marked;
  const json list = json::array({
      moment(m[0].start, m[0].end, 80, "Seven to nine hours"),
      moment(m[1].start, m[1].end, 90, "The bugs were written after midnight"),
      moment(m[0].end - 20, m[0].end + 8, 85, "Overlaps the first and scores higher"),
      moment(m[2].start, m[2].end, 40, "Three things"),
      moment(m[3].start, m[3].end, 30, "Beyond the count"),
      moment(190.0, 230.0, 99, "Past the end"),
      moment(m[0].start, m[2].end, 99, "Far too long"),
      moment(m[0].start, m[0].start + 4, 99, "Far too short"),
      moment(m[1].start, m[1].end, 101, "Off the scale"),
      moment(m[2].start, m[2].end, 99, "  "),
  });
  // Five unusable moments of twelve: few enough to keep the rest.
  json answered = list;
  answered.push_back(moment(m[3].start, m[3].end, 20, "Another beyond the count"));
  answered.push_back(moment(m[2].start + 1, m[2].end, 20, "Overlapping again"));
  answer(200, completion(moments(answered)));
  std::string log;
  json request = json::parse(f.body);
  request["max_clips"] = 3;
  const auto got = ask(request.dump(), log);
  ASSERT_EQ(got.size(), 3u) << log;
  EXPECT_EQ(got[0].title, "Overlaps the first and scores higher");
  EXPECT_EQ(got[1].title, "The bugs were written after midnight");
  EXPECT_EQ(got[2].title, "Three things");
  EXPECT_NE(log.find("3 moments chosen; dropped 5 unusable (moment 6 (190.00-230.00 s) lies "
                     "outside the video (0-202.89 s)); 2 overlapping a better one; 2 beyond the 3 "
                     "allowed"),
            std::string::npos)
      << log;
}

// Whatever keeps the model's answer from being used sends the job to the heuristic picker, and
// the log says why.
TEST_F(HighlightLanguageModel, UnusableAnswersFallBackToTheHeuristicPicker) {
  const auto& f = fixture("talk-sleep");
  const auto& m = f.marked;
  struct Case {
    int status;
    std::string body;
    const char* log;
  };
  const Case cases[] = {
      {500, R"({"error": {"message": "model 'tiny' not found", "type": "api_error"}})",
       "answered with status 500: model 'tiny' not found"},
      {404, R"({"error": "model \"tiny\" not found, try pulling it first"})",
       "answered with status 404: model \"tiny\" not found, try pulling it first"},
      {502, "<html>Bad gateway</html>", "answered with status 502: <html>Bad gateway</html>"},
      {200, "<html>not a model</html>", "the answer is not JSON"},
      {200, R"({"choices": []})", "not a chat completion"},
      {200, R"({"choices": [{"message": {"role": "assistant", "content": null}}]})",
       "no message content"},
      {200, completion("Here are the best moments: the part about sleep."), "the answer is not JSON"},
      {200, completion(R"({"moments": [{"start": 35.6, "end": 63.9, "sco)", "length"),
       "cut off at the model's length limit"},
      {200, completion("", "length"), "cut off at the model's length limit"},
      {200, completion(R"({"clip": "the one about sleep"})"), "no list of moments"},
      {200, completion(R"({"moments": {"start": 35.6}})"), "no list of moments"},
      {200, completion(moments(json::array())), "holds no moments"},
      {200, completion(moments(json::array({moment(300, 330, 90, "Past the end")}))),
       "1 of its 1 moments are unusable (moment 1 (300.00-330.00 s) lies outside the video"},
      {200, completion(moments(json::array({moment(-20, 10, 90, "Before the start")}))),
       "lies outside the video"},
      // Most of the moments bad: the model is not reading the times, so none of them is kept.
      {200,
       completion(moments(json::array({moment(m[0].start, m[0].end, 90, "Good"),
                                       moment(0, 100, 90, "Too long"),
                                       json{{"start", m[1].start}, {"end", m[1].end}, {"score", "high"},
                                            {"title", "Score as text"}, {"reason", "r"}}}))),
       "2 of its 3 moments are unusable (moment 2 "},
      {200, completion(moments(json::array({json{{"start", "0:35"}, {"end", "1:03"}, {"score", 80},
                                                  {"title", "t"}, {"reason", "r"}}}))),
       "lacks a start or end in seconds"},
      {200, completion(moments(json::array({moment(m[0].end, m[0].start, 90, "Backwards")}))),
       "does not end after it starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    std::string log;
    const auto got = ask(f.body, log);
    expect_heuristic(got, f.request);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("; using the built-in picker\n"), std::string::npos) << log;
  }
}

// A model that answers too late, whether it stays silent or keeps the connection busy a byte at
// a time, is given up at the time-out.
TEST_F(HighlightLanguageModel, ASlowAnswerFallsBack) {
  const auto& f = fixture("talk-sleep");
  set_language_model_timeout(std::chrono::milliseconds(300));
  const std::string good =
      completion(moments(json::array({moment(f.marked[0].start, f.marked[0].end, 90, "Seven to nine hours")})));
  for (Pace pace : {Pace::silent, Pace::trickling}) {
    SCOPED_TRACE(pace == Pace::silent ? "silent" : "trickling");
    answer(200, good, pace);
    std::string log;
    const auto got = ask(f.body, log);
    expect_heuristic(got, f.request);
    EXPECT_NE(log.find(": no answer within 300 ms; using the built-in picker\n"), std::string::npos) << log;
  }
}

// A model that cannot be reached, or a URL that is not one, costs nothing but a log line.
TEST_F(HighlightLanguageModel, UnreachableModelsFallBack) {
  const auto& f = fixture("talk-sleep.sphinx");
  std::string closed;
  {
    HttpTestServer gone([](httplib::Server&) {});
    closed = gone.base();
  }
  struct Case {
    std::string url;
    const char* log;
  };
  const Case cases[] = {
      {closed, "unreachable ("},
      {"ftp://127.0.0.1/v1", "not an http:// or https:// URL"},
      {"http://user@127.0.0.1:11434/v1", "not an http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    settings.highlight_llm_url = c.url;
    std::string log;
    const auto got = ask(f.body, log);
    expect_heuristic(got, f.request);
    EXPECT_NE(log.find("highlights: language model tiny at " + c.url + ": " + c.log), std::string::npos) << log;
  }
  EXPECT_EQ(requests(), 0);
}

// Without speech there is nothing to send: the loud moments are the heuristic picker's.
TEST_F(HighlightLanguageModel, NoSpeechIsNotSent) {
  HighlightRequest r;
  r.video_duration = 120.0;
  r.spikes = {{40.0, 42.0, -6.0, 3.0}};
  std::string log;
  const auto got = ask(highlight_request_to_json({}, r.spikes, r.video_duration), log);
  EXPECT_EQ(requests(), 0);
  expect_heuristic(got, r);
  EXPECT_NE(log.find("not asked, there is no speech to send"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick
