/*
 * Turns the JSON transcripts on disk into fixtures and scores a list of picks against one of them.
 * Each document is read once as text, which is kept as the request body and then parsed twice, for
 * the marks here and for the request by highlight_request_from_json. The scoring rests on one
 * interval helper, which measures both how much of a moment is covered and how much of a pick is
 * filler.
 */
#include "support/highlight_fixtures.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarnwick::test {

namespace {

std::vector<MarkedSpan> spans(const nlohmann::json& list) {
  std::vector<MarkedSpan> out;
  for (const auto& s : list)
    out.push_back({s.at("start").get<double>(), s.at("end").get<double>(), s.value("what", "")});
  return out;
}

// Clamped at zero so that disjoint intervals add nothing to a sum: 10-20 and 15-30 share 5, while
// 0-5 and 8-9 give -3, which becomes 0.
double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

std::vector<HighlightFixture> load_highlight_fixtures() {
  const std::filesystem::path dir = std::filesystem::path(TARNWICK_TESTS_DIR) / "highlights" / "transcripts";
  std::vector<HighlightFixture> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    HighlightFixture f;
    f.body = read_file(entry.path());
    const auto doc = nlohmann::json::parse(f.body);
    f.name = doc.at("name").get<std::string>();
    f.engine = doc.at("engine").get<std::string>();
    f.request = highlight_request_from_json(f.body);
    f.marked = spans(doc.at("marked"));
    f.filler = spans(doc.at("filler"));
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(),
            [](const HighlightFixture& a, const HighlightFixture& b) { return a.name < b.name; });
  return out;
}

PickComparison compare_picks(const HighlightFixture& fixture, const std::vector<Highlight>& picks) {
  PickComparison c;
  c.marked = static_cast<int>(fixture.marked.size());
  c.picks = static_cast<int>(picks.size());
  std::vector<Highlight> best = picks;
  // Stable, so picks with equal scores keep the caller's order and the cut below falls the same
  // way each run.
  std::stable_sort(best.begin(), best.end(), [](const Highlight& a, const Highlight& b) {
    return a.virality_score > b.virality_score;
  });
  if (best.size() > fixture.marked.size()) best.resize(fixture.marked.size());
  for (const auto& m : fixture.marked) {
    const auto covers = [&](const Highlight& h) {
      return overlap(h.start_time, h.end_time, m.start, m.end) >= 0.5 * (m.end - m.start);
    };
    // Adds 0 or 1 per mark, so two picks over one moment count once.
    c.found += std::any_of(picks.begin(), picks.end(), covers);
    c.found_by_best += std::any_of(best.begin(), best.end(), covers);
  }
  for (const auto& h : picks) {
    double in_filler = 0.0;
    for (const auto& f : fixture.filler) in_filler += overlap(h.start_time, h.end_time, f.start, f.end);
    const bool touches = std::any_of(fixture.marked.begin(), fixture.marked.end(), [&](const MarkedSpan& m) {
      // A mark of 100-120 has the middle half 105-115, so a pick of 90-104 only grazes it and
      // counts as filler.
      const double quarter = (m.end - m.start) / 4;
      return overlap(h.start_time, h.end_time, m.start + quarter, m.end - quarter) > 0;
    });
    c.filler_picks += in_filler > 0.5 * (h.end_time - h.start_time) || !touches;
  }
  return c;
}

}  // namespace tarnwick::test
