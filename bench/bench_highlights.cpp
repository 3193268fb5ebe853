// The built-in highlight service on a three-hour recording: about 27,000 words of synthesised
// transcript segments, each word with its own times as the recognisers give them, and 750
// loudness spikes. Prints the time to pick the moments, the time
// to answer a request body (parse, pick, write), and a full round trip over loopback HTTP.
//
//   build/bench_highlights [runs]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/highlights.h"
#include "app/config.h"
#include "app/highlights/client.h"
#include "app/highlights/service.h"
#include "support/http_test_server.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double DURATION = 3 * 3600.0;
constexpr int WORDS = 27'000;
constexpr int SPIKES = 750;

// The generator has a fixed seed, so repeated runs of one build time the same input. Speech is
// laid down segment by segment along a running time t, then the spikes are scattered over the
// whole recording independently of the words.
HighlightRequest synthesise() {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> words_per_segment(6, 14);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const char* const VOCAB[] = {"we",    "went",  "over", "the",   "plans", "for",  "week",
                                      "and",   "then",  "look", "at",    "this",  "game", "really",
                                      "play",  "team",  "win",  "today", "what",  "next", "okay",
                                      "you",   "but",   "three", "never", "um",   "think", "amazing"};
  HighlightRequest r;
  r.video_duration = DURATION;
  double t = 1.0;
  int words = 0;
  // Speech paced so that the words fill the whole recording.
  const double seconds_per_word = (DURATION - 60.0) / WORDS * 0.85;
  // Whichever limit comes first ends the speech, so the word count can fall short of WORDS; main
  // counts the words really made.
  while (words < WORDS && t < DURATION - 10.0) {
    const int n = std::min(words_per_segment(rng), WORDS - words);
    TranscriptSegment s;
    s.start = t;
    // One draw per segment decides its closing mark: below 0.08 gives "!", below 0.16 "?", below
    // 0.85 a full stop, otherwise a comma.
    const double u = unit(rng);
    const double per_word = seconds_per_word * (0.8 + 0.4 * unit(rng));
    for (int i = 0; i < n; ++i) {
      Word w;
      w.start = t + i * per_word;
      // A word fills 85 % of its slot, which leaves a short gap before the next: a 0.34 s slot
      // holds about 0.29 s of speech.
      w.end = w.start + per_word * 0.85;
      // The leading space lets the segment's text be built by plain joining.
      w.text = std::string(" ") + VOCAB[rng() % std::size(VOCAB)];
      if (i + 1 == n) w.text += u < 0.08 ? "!" : u < 0.16 ? "?" : u < 0.85 ? "." : ",";
      s.text += w.text;
      s.words.push_back(w);
    }
    s.end = std::min(DURATION, t + n * per_word);
    r.segments.push_back(s);
    words += n;
    // About 3 % of the gaps are 6 s silences; the others last 0.1 to 0.7 s.
    t = s.end + (unit(rng) < 0.03 ? 6.0 : 0.1 + 0.6 * unit(rng));
  }
  for (int i = 0; i < SPIKES; ++i) {
    // Spikes start on whole seconds and last 1, 2 or 3 s. The 5 s margin keeps their ends inside
    // the recording; two spikes may overlap or share a start.
    const double start = std::floor(unit(rng) * (DURATION - 5.0));
    r.spikes.push_back({start, start + 1.0 + std::floor(unit(rng) * 3.0), -20.0 + 15.0 * unit(rng),
                        1.8 + 3.0 * unit(rng)});
  }
  std::sort(r.spikes.begin(), r.spikes.end(),
            [](const EnergySpike& a, const EnergySpike& b) { return a.start_time < b.start_time; });
  return r;
}

std::string request_body(const HighlightRequest& r) {
  return highlight_request_to_json(r.segments, r.spikes, r.video_duration);
}

// Times each call of f separately and prints the spread. Needs runs of at least 1, since the
// median, front and back read a non-empty list. With an even count the median is the upper middle
// value: for 20 runs, the eleventh smallest.
template <class F>
void measure(const char* label, int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%d runs)\n", label,
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const HighlightRequest request = synthesise();
  size_t words = 0;
  for (const auto& s : request.segments) words += s.words.size();
  const std::string body = request_body(request);
  std::printf("input: %.0f s, %zu segments, %zu words, %zu spikes, request body %.1f KiB\n",
              request.video_duration, request.segments.size(), words, request.spikes.size(),
              body.size() / 1024.0);

  const HighlightLimits limits{15.0, 60.0, 8};
  std::vector<Highlight> chosen;
  // Each run overwrites chosen, so the list printed at the end is the last run's.
  measure("pick_highlights", runs, [&] { chosen = pick_highlights(request, limits); });
  measure("answer a body (parse + pick + write JSON)", runs, [&] {
    const auto answer = highlight_answer_to_json(
        pick_highlights(highlight_request_from_json(body), limits));
    if (answer.empty()) std::abort();
  });

  test::HttpTestServer server([](httplib::Server& s) {
    s.set_tcp_nodelay(true);  // as the application serves it
    register_highlight_routes(s);
  });
  // Must be set before select_highlights is timed, so that its requests go to the local server,
  // which lives until main returns.
  settings.highlight_service_url = server.base();
  Transcript transcript;
  for (const auto& s : request.segments) transcript.segments.push_back(s);
  measure("select_highlights over loopback HTTP", runs,
          [&] { select_highlights(transcript, request.spikes, request.video_duration); });

  std::printf("chosen: %zu moments\n", chosen.size());
  for (const auto& h : chosen)
    std::printf("  %8.1f-%8.1f  %3lld  %s\n", h.start_time, h.end_time, h.virality_score,
                h.title.c_str());
  return 0;
}
