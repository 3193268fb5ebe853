// How the built-in highlight service's picks compare with the moments an editor marked in the
// test transcripts (tests/highlights/transcripts): per transcript, the marked moments found (by
// any pick, and by the best-scored picks alone, as many as there are marks) and the picks that
// are filler, then the totals. With --show, every pick with its score and title.
//
//   build/bench_highlight_choices [--show]
#include <cstdio>
#include <cstring>

#include "app/highlights/service.h"
#include "support/highlight_fixtures.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  test::PickComparison total;
  std::printf("%-24s %8s %14s %13s\n", "transcript", "found", "found by best", "filler picks");
  for (const auto& f : test::load_highlight_fixtures()) {
    const auto picks = pick_highlights(f.request, HighlightLimits{});
    const auto c = test::compare_picks(f, picks);
    std::printf("%-24s %3d of %-3d %7d of %-3d %6d of %-3d\n", f.name.c_str(), c.found, c.marked,
                c.found_by_best, c.marked, c.filler_picks, c.picks);
    if (show)
      for (const auto& h : picks)
        std::printf("    %7.2f-%7.2f %3lld  %s | %s\n", h.start_time, h.end_time, h.virality_score,
                    h.title.c_str(), h.reason.c_str());
    total.marked += c.marked;
    total.found += c.found;
    total.found_by_best += c.found_by_best;
    total.picks += c.picks;
    total.filler_picks += c.filler_picks;
  }
  std::printf("%-24s %3d of %-3d %7d of %-3d %6d of %-3d\n", "all", total.found, total.marked,
              total.found_by_best, total.marked, total.filler_picks, total.picks);
  return 0;
}
