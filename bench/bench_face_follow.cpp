// What the face_follow framing adds to a render: face detection and path planning for a clip
// from a 1080p source, against the render's own time.
//
//   build/bench_face_follow [clip_seconds=60]
//
// Makes a 1920x1080 30 fps source from a packaged photograph (opencv-doc's messi5.jpg) moving
// across a plain backdrop and pausing, with a tone. Then times face_follow_path() (decoding at
// 5 frames a second, 480 px wide, detection and planning; no cache) and the face_follow render
// itself with that path already cached. Prints wall and CPU seconds of both (CPU: our process
// plus its children, which stays meaningful when other work shares the machine), the seconds
// detection adds as a share of the render's time, and the load average. Target: under 15 %.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/config.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/face_tracking.h"
#include "app/pipeline/render.h"
#include "app/utils/process.h"
#include "app/utils/tool_arguments.h"
#include "bench/cpu_time.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr const char* PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

struct Sample {
  double wall, cpu;
};

Sample measure(const std::function<void()>& f) {
  const double c0 = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: bench_face_follow [clip_seconds=60]\n");
    return 2;
  }
  if (!fs::exists(PHOTO)) {
    std::fprintf(stderr, "%s is missing: install opencv-doc\n", PHOTO);
    return 1;
  }
  test::TempDir dir;
  const fs::path source = dir / "source.mp4";
  const std::string d = format_fixed(seconds + 2, 3);
  // Across the frame in 6 s, pause 4 s, back in 6 s, pause 4 s, and so on.
  const std::string x = "if(lt(mod(t,20),6),mod(t,20)/6*1300,if(lt(mod(t,20),10),1300,"
                        "if(lt(mod(t,20),16),1300-(mod(t,20)-10)/6*1300,0)))";
  std::printf("making a %.0f s 1920x1080 source...\n", seconds + 2);
  std::fflush(stdout);
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=0x336699:s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i",
       "sine=f=440:d=" + d + ":sample_rate=48000", "-loop", "1", "-i", PHOTO,
       "-filter_complex",
       "[2]crop=220:220:120:0,scale=620:620[p];[0][p]overlay=x='" + x +
           "':y=230:shortest=1,format=yuv420p",
       "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-shortest", source.string()});

  const fs::path ass = build_ass_subtitles({}, 0, seconds, dir / "none.ass");
  const fs::path cache = dir / "work";
  fs::create_directories(cache);
  std::vector<PathPoint> path;
  const Sample detect = measure([&] { path = face_follow_path(source, 1.0, 1.0 + seconds, {}); });
  face_follow_path(source, 1.0, 1.0 + seconds, cache);  // fills the cache for the render
  const Sample render = measure([&] {
    render_clip(source, 1.0, 1.0 + seconds, CropMode::FACE_FOLLOW, ass, dir / "o.mp4", cache);
  });

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("clip: %.0f s from a 1920x1080 30 fps source; path of %zu points\n", seconds,
              path.size());
  std::printf("face detection + path: %.2f s wall, %.2f s CPU\n", detect.wall, detect.cpu);
  std::printf("render (path cached):  %.2f s wall, %.2f s CPU\n", render.wall, render.cpu);
  std::printf("added to the render:   %.1f %% of its wall time, %.1f %% of its CPU time "
              "(target < 15 %%)\n",
              100.0 * detect.wall / render.wall, 100.0 * detect.cpu / render.cpu);
  std::printf("load average: %.2f\n", load[0]);
  return 0;
}
