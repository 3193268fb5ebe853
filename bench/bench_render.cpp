// Clip render and quack pass: our calls against the same ffmpeg command run by hand.
//
//   build/bench_render [repetitions=2] [clip_seconds=30]
//
// Makes a noisy 1920x1080 30 fps source with a tone once (a few seconds longer than the clip),
// then, for each crop mode, times render_clip() and the identical ffmpeg command started
// directly (output to /dev/null, same environment), alternating so that both see the same
// machine load. The best of the repetitions counts. The quack pass is timed the same way on the
// centre-crop render with eight windows. Prints wall times, our overhead in percent, the render
// speed as a multiple of real time, and CPU seconds (of ffmpeg, and of our own process while it
// waits), which stay meaningful when other work shares the machine; the load average is shown.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/config_internal.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/quack_censor.h"
#include "app/pipeline/render.h"
#include "app/pipeline/render_internal.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "app/utils/tool_arguments.h"
#include "bench/cpu_time.h"
#include "support/test_support.h"

extern char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

struct Sample {
  double wall = 1e9, child_cpu = 1e9, self_cpu = 1e9;  // seconds
};

Sample measure(const std::function<void()>& f) {
  const double self0 = bench::cpu_seconds(RUSAGE_SELF), child0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), bench::cpu_seconds(RUSAGE_CHILDREN) - child0,
          bench::cpu_seconds(RUSAGE_SELF) - self0};
}

// Keeps the best of each figure over the repetitions.
void keep_best(Sample& best, const Sample& s) {
  best.wall = std::min(best.wall, s.wall);
  best.child_cpu = std::min(best.child_cpu, s.child_cpu);
  best.self_cpu = std::min(best.self_cpu, s.self_cpu);
}

// The command as a user would type it: the program started directly, its output going to a
// terminal-less sink, with the same font configuration our children get.
void run_by_hand(const std::vector<std::string>& cmd) {
  std::vector<std::string> env_store = {"FONTCONFIG_FILE=" +
                                        (ASSETS_DIR() / "fonts.conf").string()};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("FONTCONFIG_FILE=", 0) != 0) env_store.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + cmd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("hand-run command failed: " + cmd[0]);
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void print_row(const char* name, const Sample& ours, const Sample& hand, double media_seconds) {
  std::printf(
      "%-24s wall: ours %7.2f s, by hand %7.2f s, overhead %+6.2f %%, %5.2fx real time\n"
      "%-24s CPU:  ffmpeg ours %7.2f s, by hand %7.2f s; our own process %.3f s\n",
      name, ours.wall, hand.wall, (ours.wall - hand.wall) / hand.wall * 100.0,
      media_seconds / ours.wall, "", ours.child_cpu, hand.child_cpu, ours.self_cpu);
  std::fflush(stdout);
}

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const double clip_seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 30.0;
  detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
  test::TempDir dir;

  const double start = 2.0, end = start + clip_seconds;
  const fs::path source = dir / "source.mp4";
  std::printf("making a %.0f s 1920x1080 30 fps source...\n", end + 2);
  std::fflush(stdout);
  run({settings.ffmpeg_path, "-v", "error", "-f", "lavfi", "-i",
       "testsrc2=s=1920x1080:r=30:d=" + fixed3(end + 2) + ",noise=alls=10:allf=t", "-f", "lavfi",
       "-i", "sine=f=440:sample_rate=48000:d=" + fixed3(end + 2), "-c:v", "libx264", "-preset",
       "ultrafast", "-crf", "18", "-c:a", "aac", "-shortest", source.string()});

  // A word every 0.35 s, four to a line, a few of them on the word list.
  std::vector<Word> words;
  const char* texts[] = {" This", " is", " a", " damn", " good", " highlight", " right", " here"};
  for (int i = 0; start + 0.35 * (i + 1) <= end; ++i)
    words.push_back({start + 0.35 * i, start + 0.35 * i + 0.3, texts[i % 8]});
  const fs::path ass = build_ass_subtitles(words, start, end, dir / "clip.ass");

  const auto render_cmd = [&](CropMode mode, const fs::path& out) {
    return std::vector<std::string>{
        settings.ffmpeg_path, "-y", "-ss", fixed3(start), "-i", source.string(), "-t",
        fixed3(end - start), "-vf", detail::crop_filter(mode) + ",ass='" + ffmpeg_escape_path(ass) + "'",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a", "160k",
        "-movflags", "+faststart", out.string()};
  };

  std::printf("clip of %.0f s, best of %d, %ld cores\n", clip_seconds, reps,
              sysconf(_SC_NPROCESSORS_ONLN));
  print_load("before");
  for (CropMode mode : {CropMode::CENTER_CROP, CropMode::BLUR_PAD}) {
    Sample ours, hand;
    const fs::path ours_out = dir / "ours.mp4", hand_out = dir / "hand.mp4";
    for (int r = 0; r < reps; ++r) {
      keep_best(ours, measure([&] { render_clip(source, start, end, mode, ass, ours_out); }));
      keep_best(hand, measure([&] { run_by_hand(render_cmd(mode, hand_out)); }));
    }
    if (mode == CropMode::CENTER_CROP) fs::rename(ours_out, dir / "center.mp4");
    print_row(mode == CropMode::CENTER_CROP ? "render center_crop" : "render blur_pad", ours, hand,
              clip_seconds);
  }

  const fs::path clip = dir / "center.mp4";
  const auto windows = find_profane_windows(words, start, end);
  std::vector<std::pair<double, double>> eight(
      windows.begin(), windows.begin() + long(std::min<size_t>(8, windows.size())));
  // The quack graph as our call builds it, for the hand run.
  std::string mute, delays, labels;
  for (size_t i = 0; i < eight.size(); ++i) {
    mute += std::string(i ? "," : "") + "volume=enable='between(t," + fixed3(eight[i].first) + "," +
            fixed3(eight[i].second) + ")':volume=0";
    const std::string ms =
        std::to_string(std::max(0LL, static_cast<long long>(eight[i].first * 1000.0)));
    delays += ";[1:a]adelay=" + ms + "|" + ms + "[q" + std::to_string(i) + "]";
    labels += "[q" + std::to_string(i) + "]";
  }
  const std::string graph = "[0:a]" + mute + "[muted]" + delays + ";[muted]" + labels +
                            "amix=inputs=" + std::to_string(eight.size() + 1) +
                            ":duration=first:dropout_transition=0:normalize=0[aout]";
  const std::vector<std::string> quack_cmd = {
      settings.ffmpeg_path, "-y", "-i", clip.string(), "-i", QUACK_SOUND_PATH().string(),
      "-filter_complex", graph, "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac",
      "-b:a", "160k", "-movflags", "+faststart", (dir / "hand_censored.mp4").string()};
  Sample q_ours, q_hand;
  for (int r = 0; r < reps; ++r) {
    const fs::path out = dir / "censored.mp4";
    keep_best(q_ours, measure([&] { apply_quack_censor(clip, eight, out); }));
    keep_best(q_hand, measure([&] { run_by_hand(quack_cmd); }));
  }
  char name[64];
  std::snprintf(name, sizeof name, "quack pass (%zu windows)", eight.size());
  print_row(name, q_ours, q_hand, clip_seconds);
  print_load("after");
  return 0;
}
