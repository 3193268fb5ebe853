// The face_follow framing: the path planner on made-up detections, and real renders of a
// video made from a packaged photograph.
#include "app/pipeline/face_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "app/config.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/render.h"
#include "app/utils/process.h"
#include "app/utils/tool_arguments.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr double WINDOW = 0.316;  // a 9:16 window in a 16:9 frame

// Samples 5 a second for `seconds`; `face_at(t)` gives the faces of each.
std::vector<FaceSample> samples(double seconds,
                                const std::function<std::vector<FaceBox>(double)>& face_at) {
  std::vector<FaceSample> out;
  for (double t = 0.1; t < seconds; t += 0.2) out.push_back({t, face_at(t)});
  return out;
}

FaceBox face(double centre_x, double width = 0.08) {
  return {centre_x - width / 2, 0.3, width, width * 16 / 9};
}

double centre_at(const std::vector<PathPoint>& path, double t) {
  if (t <= path.front().t) return path.front().centre;
  for (size_t i = 0; i + 1 < path.size(); ++i)
    if (t < path[i + 1].t)
      return path[i].centre +
             (path[i + 1].centre - path[i].centre) * (t - path[i].t) / (path[i + 1].t - path[i].t);
  return path.back().centre;
}

}  // namespace

TEST(FacePath, CalmWhereTheFaceIsStillAndFollowingWhereItMoves) {
  // A seated speaker whose detections jitter by a few pixels, with one stray false detection.
  const auto jittering = [](double t) {
    std::vector<FaceBox> f = {face(0.4 + 0.006 * std::sin(t * 7))};
    if (std::fabs(t - 3.1) < 0.05) f.push_back(face(0.9, 0.02));
    return f;
  };
  const auto still = plan_face_path(samples(6, jittering), WINDOW);
  ASSERT_FALSE(still.empty());
  for (const auto& p : still) EXPECT_NEAR(p.centre, still.front().centre, 1e-9);
  EXPECT_NEAR(still.front().centre, 0.4, 0.01);

  // Walking from 0.2 to 0.8 over three seconds, then standing: followed closely, then still.
  const auto walk = [](double t) { return 0.2 + 0.6 * std::clamp((t - 1.0) / 3.0, 0.0, 1.0); };
  const auto moving = plan_face_path(samples(7, [&](double t) {
                                       return std::vector<FaceBox>{face(walk(t))};
                                     }),
                                     WINDOW);
  for (double t = 0.2; t < 6.9; t += 0.05)
    EXPECT_LT(std::fabs(centre_at(moving, t) - walk(t)), WINDOW / 2 - 0.04) << t;
  for (double t = 4.6; t < 6.9; t += 0.1) EXPECT_EQ(centre_at(moving, t), centre_at(moving, 4.6));
}

TEST(FacePath, OneFaceIsKeptAndAShotChangeIsACut) {
  // A large face throughout and a small one that comes and goes: the large one is followed.
  const auto two = plan_face_path(samples(5, [](double t) {
                                    std::vector<FaceBox> f = {face(0.3, 0.1)};
                                    if (int(t) % 2 == 0) f.push_back(face(0.75, 0.05));
                                    return f;
                                  }),
                                  WINDOW);
  for (const auto& p : two) EXPECT_NEAR(p.centre, 0.3, 0.01);

  // The shot changes at 3 s: the speaker is now on the right. The window jumps there at once.
  const auto cut = plan_face_path(samples(6, [](double t) {
                                    return std::vector<FaceBox>{face(t < 3 ? 0.25 : 0.75)};
                                  }),
                                  WINDOW);
  EXPECT_NEAR(centre_at(cut, 2.9), 0.25, 0.01);
  EXPECT_NEAR(centre_at(cut, 3.15), 0.75, 0.01);
  bool has_cut = false;
  for (size_t i = 0; i + 1 < cut.size(); ++i) has_cut |= cut[i].t == cut[i + 1].t;
  EXPECT_TRUE(has_cut);

  // Near the edge the window stays inside the picture; no face at all gives no path.
  const auto at_edge = [](double) { return std::vector<FaceBox>{face(0.03)}; };
  const auto edge = plan_face_path(samples(3, at_edge), WINDOW);
  EXPECT_NEAR(edge.front().centre, WINDOW / 2, 1e-9);
  EXPECT_TRUE(plan_face_path(samples(3, [](double) { return std::vector<FaceBox>{}; }), WINDOW)
                  .empty());
  EXPECT_EQ(crop_x_commands({}), "");
  // A stretch of movement, a cut (two points at 2 s) and a stretch standing still.
  EXPECT_EQ(crop_x_commands({{1.0, 0.3}, {1.5, 0.4}, {2.0, 0.4}, {2.0, 0.7}, {3.0, 0.7}}),
            "1.0000 crop@follow x '(0.3000+(0.1000)*(t-1.0000)/0.5000)*iw-ow/2';\n"
            "1.5000 crop@follow x '0.4000*iw-ow/2';\n"
            "2.0000 crop@follow x '0.7000*iw-ow/2';\n"
            "3.0000 crop@follow x '0.7000*iw-ow/2';\n");
}

class FaceFollowRender : public test::MediaStepTest {
 protected:
  static constexpr const char* PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

  static std::string grey_frame(const fs::path& video, double t, int w, int h) {
    return run({"ffmpeg", "-v", "error", "-ss", format_fixed(t, 3), "-i", video.string(),
                "-frames:v", "1", "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h),
                "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  }
  static double mean_difference(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / double(a.size());
  }
  fs::path no_captions() { return build_ass_subtitles({}, 0, 1, dir_ / "none.ass"); }
};

// The photograph's face moves across a 1280x720 frame from 2 s to 5 s and then stands still.
// In frames of the rendered clip the face is found (so it lies inside the window) nearly
// always, and the picture does not move while the face stands still.
TEST_F(FaceFollowRender, TheWindowKeepsAMovingFaceAndStandsStillWithIt) {
  if (!fs::exists(PHOTO)) GTEST_SKIP() << PHOTO << " missing: install opencv-doc";
  const fs::path source = dir_ / "moving.mp4";
  ASSERT_EQ(test::run_command(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "color=c=0x336699:s=1280x720:r=25:d=9", "-loop", "1", "-i", PHOTO,
                 "-filter_complex",
                 "[1]crop=220:220:120:0,scale=480:480[p];[0][p]overlay=x='if(lt(t,2),0,"
                 "if(lt(t,5),(t-2)/3*800,800))':y=120:shortest=1,format=yuv420p",
                 "-c:v", "libx264", "-preset", "ultrafast", source.string()}),
            0);
  const fs::path out = dir_ / "followed.mp4";
  render_clip(source, 0.0, 9.0, CropMode::FACE_FOLLOW, no_captions(), out, dir_ / "work");
  EXPECT_TRUE(fs::exists(dir_ / "work" / "faces_0.000_9.000.json"));  // cached for a re-render

  // Four frames a second, 270x480, in one run.
  const std::string all = run({"ffmpeg", "-v", "error", "-i", out.string(), "-vf",
                               "fps=4,scale=270:480", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  constexpr size_t FRAME = 270 * 480;
  ASSERT_GE(all.size(), 34 * FRAME);
  const auto frame_at = [&](double t) { return all.substr(size_t(t * 4) * FRAME, FRAME); };

  cv::CascadeClassifier cascade(
      "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  ASSERT_FALSE(cascade.empty());
  int frames = 0, with_face = 0;
  for (size_t i = 0; (i + 1) * FRAME <= all.size(); ++i) {
    std::string f = all.substr(i * FRAME, FRAME);
    cv::Mat m(480, 270, CV_8UC1, f.data());
    std::vector<cv::Rect> found;
    cascade.detectMultiScale(m, found, 1.1, 4, 0, cv::Size(30, 30));
    ++frames;
    with_face += found.empty() ? 0 : 1;
  }
  EXPECT_GE(with_face, int(std::ceil(0.95 * frames))) << with_face << " of " << frames;

  // Standing still (0-2 s and 5.5-9 s): successive frames are the same picture.
  for (const auto& [a, b] : {std::pair{0.1, 1.9}, std::pair{5.6, 8.7}}) {
    const std::string first = frame_at(a);
    for (double t = a + 0.25; t <= b; t += 0.25)
      EXPECT_LT(mean_difference(first, frame_at(t)), 1.0) << t;
  }
}

TEST_F(FaceFollowRender, WithoutAFaceTheWindowIsTheCentreCrop) {
  const fs::path source = dir_ / "pattern.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=1280x720:r=25:d=2", "-c:v", "libx264", "-preset",
                               "ultrafast", source.string()}),
            0);
  const fs::path followed = dir_ / "followed.mp4", centred = dir_ / "centred.mp4";
  render_clip(source, 0.0, 2.0, CropMode::FACE_FOLLOW, no_captions(), followed, dir_ / "work");
  render_clip(source, 0.0, 2.0, CropMode::CENTER_CROP, no_captions(), centred);
  for (double t : {0.3, 1.5})
    EXPECT_LT(mean_difference(grey_frame(followed, t, 270, 480), grey_frame(centred, t, 270, 480)),
              1.5)
        << t;
}
