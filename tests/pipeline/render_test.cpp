#include "app/pipeline/render_internal.h"
#include "app/pipeline/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/config.h"
#include "app/pipeline/captions.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "app/utils/tool_arguments.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

using RenderTest = test::MediaStepTest;

}  // namespace

TEST(CropFilter, FaceFollowTakesItsLeftEdgeFromThePath) {
  EXPECT_EQ(detail::crop_filter(CropMode::FACE_FOLLOW, "t*10"),
            "crop@follow=w='min(iw,ih*1080/1920)':h=ih:x='t*10':y=0,"
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920");
  EXPECT_EQ(detail::crop_filter(CropMode::FACE_FOLLOW, "0.5*iw-ow/2", "/w/a:b.txt")
                .rfind("sendcmd=f='/w/a\\:b.txt',crop@follow=w=", 0),
            0u);
  EXPECT_NE(detail::crop_filter(CropMode::FACE_FOLLOW).find("x='(iw-ow)/2'"), std::string::npos);
}

TEST(CropFilter, CentreCropWithTheTargetSizeFilledIn) {
  EXPECT_EQ(detail::crop_filter(CropMode::CENTER_CROP),
            "crop=ih*(1080/1920):ih,scale=1080:1920:force_original_aspect_ratio=increase,"
            "crop=1080:1920");
}

// The backdrop is blurred small and scaled up: the frame must look like a full-size blur.
TEST_F(RenderTest, BlurredBackdropLooksLikeAFullSizeBlur) {
  const fs::path source = dir_ / "wide.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=1920x1080:rate=10:duration=1", "-c:v", "libx264",
                               "-preset", "ultrafast", source.string()}),
            0);
  const std::string full =
      "split=2[bg][fg];[bg]scale=1080:1920:force_original_aspect_ratio=increase,"
      "crop=1080:1920,gblur=sigma=20[bg];[fg]scale=1080:-2[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2";
  const fs::path ours = dir_ / "ours.png";
  const fs::path reference = dir_ / "reference.png";
  for (const auto& [filter, out] : {std::pair{detail::crop_filter(CropMode::BLUR_PAD), ours},
                                    std::pair{full, reference}})
    ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-ss", "0.5", "-i",
                                 source.string(), "-frames:v", "1", "-vf", filter, out.string()}),
              0);
  const fs::path log = dir_ / "ssim.log";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-i", ours.string(), "-i",
                               reference.string(), "-lavfi",
                               "[0][1]ssim=stats_file=" + log.string(), "-f", "null", "-"}),
            0);
  const std::string stats = test::read_file(log);
  const size_t at = stats.find("All:");
  ASSERT_NE(at, std::string::npos) << stats;
  EXPECT_GT(std::stod(stats.substr(at + 4)), 0.98) << stats;
}

// What the caption filter adds for the bundled fonts: nothing without assets/fonts, else the
// folder as seen from the captions' folder (where ffmpeg runs).
std::string fonts_option(const fs::path& ass) {
  const fs::path fonts = ASSETS_DIR() / "fonts";
  if (!fs::is_directory(fonts)) return "";
  const fs::path rel = fs::weakly_canonical(fonts).lexically_relative(
      fs::weakly_canonical(ass.parent_path()));
  EXPECT_TRUE(fs::equivalent(ass.parent_path() / rel, fonts)) << rel;
  return ":fontsdir='" + rel.generic_string() + "'";
}

TEST_F(RenderTest, ArgumentsInOrderWithThreeDecimalTimes) {
  const fs::path args = install_recording_ffmpeg();
  const fs::path ass = dir_ / "C:" / "work" / "clip.ass";  // a colon, as in a Windows drive
  test::write_file(ass, "");
  const fs::path out = dir_ / "outputs" / "clip.mp4";

  struct Case {
    double start, end;
    std::string ss, t;
  };
  for (const Case& c : std::vector<Case>{{12.3456, 20.0, "12.346", "7.654"},
                                         {12.5, 30.0, "12.500", "17.500"},
                                         {5.0, 5.0, "5.000", "0.100"},  // end not after start
                                         {5.0, 4.0, "5.000", "0.100"}}) {
    EXPECT_EQ(
        render_clip("/videos/source file.mp4", c.start, c.end, CropMode::CENTER_CROP, ass, out),
        out);
    const auto argv = read_lines(args);
    ASSERT_EQ(argv.size(), 22u);
    const std::vector<std::string> want = {
        "-y", "-ss", c.ss, "-i", "/videos/source file.mp4", "-t", c.t, "-vf",
        detail::crop_filter(CropMode::CENTER_CROP) + ",ass='clip.ass'" + fonts_option(ass),
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a", "160k",
        "-movflags", "+faststart"};
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), want) << c.start;
    // ffmpeg writes beside the output under a name that still ends in .mp4, and only the
    // finished file is moved into place.
    const fs::path written = argv.back();
    EXPECT_EQ(written.parent_path(), out.parent_path());
    EXPECT_EQ(written.extension(), ".mp4");
    EXPECT_NE(written, out);
    EXPECT_FALSE(fs::exists(written));
    EXPECT_TRUE(fs::exists(out));
  }
  // The captions are named relative to the folder ffmpeg runs in: theirs.
  EXPECT_EQ(read_lines(args.parent_path() / "cwd.txt"),
            std::vector<std::string>{fs::weakly_canonical(ass.parent_path()).string()});
}

TEST_F(RenderTest, FailedRenderKeepsThePreviousClip) {
  const fs::path out = dir_ / "outputs" / "clip.mp4";
  test::write_file(out, "the last good clip");
  const fs::path ass = dir_ / "clip.ass";
  build_ass_subtitles({}, 0, 1, ass);

  EXPECT_THROW(render_clip(dir_ / "missing.mp4", 0, 1, CropMode::BLUR_PAD, ass, out), FFmpegError);
  EXPECT_EQ(test::read_file(out), "the last good clip");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"clip.mp4"});
}

// ---- real renders -------------------------------------------------------------------------

namespace {

// A 2 s 1920x1080 source with a tone, made once for every real render below.
class RealRender : public RenderTest {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<test::TempDir>();
    const int rc = test::run_command(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=2", "-f",
         "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:v", "libx264", "-preset",
         "ultrafast", "-c:a", "aac", "-shortest", source().string()});
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { media_.reset(); }
  static fs::path source() { return media_->path() / "source.mp4"; }

  // The captions of a clip from 0.5 to 1.5: one line on screen the whole time.
  fs::path captions(const fs::path& p, bool empty = false) {
    std::vector<Word> words;
    if (!empty) words = {{0.5, 1.0, " HELLO"}, {1.0, 1.5, " WORLD"}};
    return build_ass_subtitles(words, 0.5, 1.5, p);
  }

  // Frame at `t` seconds as 8-bit grey, row after row.
  static std::string grey_frame(const fs::path& video, double t) {
    return run({"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", video.string(),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  }

  // Frame at `t` seconds as RGB, three bytes a pixel.
  static std::string rgb_frame(const fs::path& video, double t) {
    return run({"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", video.string(),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  }

  // Mean absolute difference of two grey frames over rows [y0, y1).
  static double mean_difference(const std::string& a, const std::string& b, int y0, int y1) {
    double sum = 0;
    for (size_t i = size_t(y0) * TARGET_W; i < size_t(y1) * TARGET_W; ++i)
      sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / (double(y1 - y0) * TARGET_W);
  }

  // The largest step between horizontally neighbouring pixels over rows [y0, y1): the test
  // pattern's colour bars have hard edges, a blurred picture has none.
  static int sharpest_edge(const std::string& f, int y0, int y1) {
    int best = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 1; x < TARGET_W; ++x)
        best = std::max(best, std::abs(int(uint8_t(f[size_t(y) * TARGET_W + size_t(x)])) -
                                       int(uint8_t(f[size_t(y) * TARGET_W + size_t(x) - 1]))));
    return best;
  }

  // Top-level MP4 box types in file order.
  static std::vector<std::string> top_level_boxes(const fs::path& p) {
    const std::string data = test::read_file(p);
    std::vector<std::string> types;
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
      uint64_t size = 0;
      for (int i = 0; i < 4; ++i) size = size << 8 | uint8_t(data[pos + size_t(i)]);
      types.push_back(data.substr(pos + 4, 4));
      if (size == 1 && pos + 16 <= data.size()) {
        size = 0;
        for (int i = 8; i < 16; ++i) size = size << 8 | uint8_t(data[pos + size_t(i)]);
      } else if (size == 0) {
        break;
      }
      if (size < 8) break;
      pos += size;
    }
    return types;
  }

  static void expect_vertical_mp4(const fs::path& p, double duration) {
    const auto doc = probe(p);
    EXPECT_EQ(doc["format"]["format_name"].get<std::string>().find("mp4") != std::string::npos,
              true);
    EXPECT_NEAR(std::stod(doc["format"]["duration"].get<std::string>()), duration, 0.06);
    int videos = 0, audios = 0;
    for (const auto& s : doc["streams"]) {
      if (s["codec_type"] == "video") {
        ++videos;
        EXPECT_EQ(s["codec_name"], "h264");
        EXPECT_EQ(s["width"], TARGET_W);
        EXPECT_EQ(s["height"], TARGET_H);
      } else if (s["codec_type"] == "audio") {
        ++audios;
        EXPECT_EQ(s["codec_name"], "aac");
      }
    }
    EXPECT_EQ(videos, 1);
    EXPECT_EQ(audios, 1);
    const auto boxes = top_level_boxes(p);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index must come first so playback can start while loading";
  }

  static std::unique_ptr<test::TempDir> media_;
};

std::unique_ptr<test::TempDir> RealRender::media_;

}  // namespace

TEST_F(RealRender, CenterCropDrawsTheCaptions) {
  const fs::path out = dir_ / "outputs" / "captioned.mp4";
  test::write_file(out, "an earlier render");  // replaced by the new one
  render_clip(source(), 0.5, 1.5, CropMode::CENTER_CROP, captions(dir_ / "c.ass"), out);
  expect_vertical_mp4(out, 1.0);

  const fs::path bare = dir_ / "outputs" / "bare.mp4";
  render_clip(source(), 0.5, 1.5, CropMode::CENTER_CROP, captions(dir_ / "e.ass", true), bare);
  const std::string with = grey_frame(out, 0.5), without = grey_frame(bare, 0.5);
  ASSERT_EQ(with.size(), size_t(TARGET_W) * TARGET_H);
  ASSERT_EQ(without.size(), with.size());
  // The line sits at the bottom centre, 360 px above the bottom edge; the rest is the same
  // picture encoded twice.
  EXPECT_GT(mean_difference(with, without, 1440, 1580), 10.0);
  EXPECT_LT(mean_difference(with, without, 100, 1300), 2.0);
}

// Each caption style drawn over the same picture: text where the style puts it, nothing in
// the bottom 15 % (rows 1632 and below, where phone apps draw their buttons), the spoken word
// coloured in active_word, and the swear word masked in the file every style writes.
TEST_F(RealRender, EveryCaptionStyleDrawsItsWordsClearOfTheBottomBand) {
  struct Case {
    CaptionStyle style;
    int text_top, text_bottom;  // rows where the words must be drawn
  };
  const Case cases[] = {
      {CaptionStyle::KARAOKE, 1440, 1580},
      {CaptionStyle::ACTIVE_WORD, 1440, 1580},
      {CaptionStyle::POP, 860, 1060},
  };
  const fs::path bare = dir_ / "bare.mp4";
  render_clip(source(), 0.5, 1.5, CropMode::CENTER_CROP, captions(dir_ / "e.ass", true), bare);
  const std::string bare_grey = grey_frame(bare, 0.3), bare_rgb = rgb_frame(bare, 0.3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.style)));
    const std::vector<Word> words = {{0.5, 1.0, " HELLO"}, {1.0, 1.5, " damn"}};
    const fs::path ass = build_ass_subtitles(words, 0.5, 1.5, dir_ / "s.ass", 4, true, c.style);
    const std::string text = test::read_file(ass);
    EXPECT_NE(text.find("d***"), std::string::npos);
    EXPECT_EQ(text.find("damn"), std::string::npos);

    const fs::path out = dir_ / "styled.mp4";
    render_clip(source(), 0.5, 1.5, CropMode::CENTER_CROP, ass, out);
    const std::string grey = grey_frame(out, 0.3);
    ASSERT_EQ(grey.size(), bare_grey.size());
    EXPECT_GT(mean_difference(grey, bare_grey, c.text_top, c.text_bottom), 8.0);
    EXPECT_LT(mean_difference(grey, bare_grey, 1632, TARGET_H), 1.0);
    EXPECT_LT(mean_difference(grey, bare_grey, 100, 700), 1.0);

    // Yellow pixels that the bare picture does not have: only the spoken word of active_word.
    const std::string rgb = rgb_frame(out, 0.3);
    ASSERT_EQ(rgb.size(), bare_rgb.size());
    size_t yellow = 0;
    for (size_t i = size_t(c.text_top) * TARGET_W; i < size_t(c.text_bottom) * TARGET_W; ++i) {
      const auto px = [&](const std::string& f, int k) { return int(uint8_t(f[i * 3 + k])); };
      const bool now = px(rgb, 0) > 200 && px(rgb, 1) > 180 && px(rgb, 2) < 90;
      const bool before = px(bare_rgb, 0) > 200 && px(bare_rgb, 1) > 180 && px(bare_rgb, 2) < 90;
      if (now && !before) ++yellow;
    }
    if (c.style == CaptionStyle::ACTIVE_WORD)  // the spoken word is about 1100 px of yellow
      EXPECT_GT(yellow, 600u);
    else
      EXPECT_LT(yellow, 60u);
  }
}

TEST_F(RealRender, BlurPadShowsTheWholePictureOverABlurredBackground) {
  const fs::path out = dir_ / "outputs" / "clip.mp4";
  render_clip(source(), 0.5, 1.5, CropMode::BLUR_PAD, captions(dir_ / "c.ass"), out);
  expect_vertical_mp4(out, 1.0);
  // 1920x1080 scaled to 1080 wide is 608 high, centred: rows 656 to 1264.
  const std::string f = grey_frame(out, 0.5);
  ASSERT_EQ(f.size(), size_t(TARGET_W) * TARGET_H);
  // Above and below it, the blurred background; the captions sit lower still.
  const int picture = sharpest_edge(f, 700, 1220);
  const int top_band = sharpest_edge(f, 50, 600), bottom_band = sharpest_edge(f, 1320, 1500);
  EXPECT_GT(picture, 80);
  EXPECT_LT(top_band, 30);
  EXPECT_LT(bottom_band, 30);
}

TEST_F(RealRender, TooShortClipLastsATenthAndColonPathsWork) {
  const fs::path ass = captions(dir_ / "D:" / "captions.ass");
  const fs::path out = dir_ / "outputs" / "short.mp4";
  render_clip(source(), 1.0, 0.8, CropMode::CENTER_CROP, ass, out);
  expect_vertical_mp4(out, 0.1);
}

TEST_F(RealRender, AStillPastTheVideosEndIsAToolFailureAndLeavesNoFile) {
  // The tool itself succeeds there without writing a picture.
  const fs::path ass = captions(dir_ / "still.ass");
  const fs::path out = dir_ / "previews" / "still.jpg";
  EXPECT_THROW(render_still(source(), 1.5, 4.0, CropMode::CENTER_CROP, ass, out), FFmpegError);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  render_still(source(), 0.5, 0.5, CropMode::CENTER_CROP, ass, out);
  EXPECT_GT(fs::file_size(out), 1000u);
}

TEST_F(RealRender, CaptionFontIsAHeavyFaceForArialBlack) {
  const fs::path ass = captions(dir_ / "c.ass");
  render_clip(source(), 0.5, 0.6, CropMode::CENTER_CROP, ass, dir_ / "o.mp4");
  // Media children now get the font configuration; libass names the face it picked.
  const std::string log = run(
      {"sh", "-c",
       "echo \"FONTCONFIG_FILE=$FONTCONFIG_FILE\"; exec ffmpeg -hide_banner -loglevel verbose -f "
       "lavfi -i color=s=108x192:d=0.1 -vf \"ass='$1'\" -f null - 2>&1",
       "sh", ffmpeg_escape_path(ass)});
  EXPECT_NE(log.find("FONTCONFIG_FILE=" + (ASSETS_DIR() / "fonts.conf").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fontselect: (Arial Black, 700, 0) -> "), std::string::npos) << log;
  EXPECT_NE(log.find("Roboto-Black"), std::string::npos) << log;
}

// Where the system has neither Arial Black nor the heavy face (Windows without it; here no
// system font at all), captions naming the face get it from assets/fonts, by a relative path.
TEST_F(RealRender, TheHeavyFaceComesFromTheBundledFontsFolder) {
  ASSERT_TRUE(fs::exists(ASSETS_DIR() / "fonts" / "Roboto-Black.ttf")) << "run scripts/setup";
  const fs::path work = dir_ / "Zoë's work";
  fs::create_directories(work);
  test::write_file(work / "c.ass",
                   "[Script Info]\nScriptType: v4.00+\nPlayResX: 108\nPlayResY: 192\n\n"
                   "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, Bold\n"
                   "Style: Default,Roboto Black,20,-1\n\n[Events]\n"
                   "Format: Layer, Start, End, Style, Text\n"
                   "Dialogue: 0,0:00:00.00,0:00:01.00,Default,hello\n");
  test::write_file(dir_ / "no-fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  const std::string filter = detail::caption_filter(work / "c.ass", work);
  EXPECT_EQ(filter.rfind("ass='c.ass':fontsdir='../", 0), 0u) << filter;
  const std::string log = run({"sh", "-c",
                               "FONTCONFIG_FILE=\"$1\" exec ffmpeg -hide_banner -loglevel verbose "
                               "-f lavfi -i color=s=108x192:d=0.1 -vf \"$2\" -f null - 2>&1",
                               "sh", (dir_ / "no-fonts.conf").string(), filter},
                              work);
  EXPECT_NE(log.find("fontselect: (Roboto Black, 700, 0) -> Roboto-Black"), std::string::npos)
      << log;
}
