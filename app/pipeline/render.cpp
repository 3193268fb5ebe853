#include "app/pipeline/render.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/config.h"
#include "app/pipeline/face_tracking.h"
#include "app/pipeline/render_internal.h"
#include "app/platform/file_handle.h"
#include "app/utils/atomic_file.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The caption style names "Arial Black", which Linux does not have; libass would silently fall
// back to a regular-weight face. assets/fonts.conf extends the system font configuration with
// an alias to a heavy face, and every media child gets it through FONTCONFIG_FILE. Without the
// file, the system configuration (and libass's own substitute) is used as before.
void _use_caption_font_config() {
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path conf = ASSETS_DIR() / "fonts.conf";
    std::error_code ec;
    if (fs::is_regular_file(conf, ec)) set_child_environment({"FONTCONFIG_FILE=" + conf.string()});
  });
}

// Removes a file when the scope ends, whatever happens in between.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

std::string detail::caption_filter(const fs::path& ass_file, const fs::path& working_dir) {
  std::string filter = "ass='" + ffmpeg_escape_path(ass_file, working_dir) + "'";
  // The heavy face, for systems where the captions name it (no Arial Black) and for Linux's
  // alias when the system lacks it too.
  const fs::path fonts = ASSETS_DIR() / "fonts";
  std::error_code ec;
  if (fs::is_directory(fonts, ec)) {
    std::string dir = ffmpeg_escape_path(fonts, working_dir);
    // The caption library inside ffmpeg.exe opens names in the ANSI code page: a bundle under a
    // folder named beyond ASCII goes by the name the system keeps for such programs.
    if (std::any_of(dir.begin(), dir.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      dir = ffmpeg_escape_path(utf8_path(platform::narrow_path(fonts)), {});
    filter += ":fontsdir='" + dir + "'";
  }
  return filter;
}

std::string detail::crop_filter(CropMode crop_mode, const std::string& x_expression,
                         const fs::path& commands, const fs::path& working_dir) {
  const std::string w = std::to_string(TARGET_W);
  const std::string h = std::to_string(TARGET_H);
  if (crop_mode == CropMode::FACE_FOLLOW)
    // A full-height window (the whole width when the source is narrower than 9:16) whose left
    // edge follows the path; crop keeps it inside the picture.
    return (commands.empty() ? ""
                              : "sendcmd=f='" + ffmpeg_escape_path(commands, working_dir) + "',") +
           "crop@follow=w='min(iw,ih*" + w + "/" + h + ")':h=ih:x='" +
           (x_expression.empty() ? "(iw-ow)/2" : x_expression) + "':y=0,scale=" + w + ":" + h +
           ":force_original_aspect_ratio=increase,crop=" + w + ":" + h;
  if (crop_mode == CropMode::CENTER_CROP)
    return "crop=ih*(" + w + "/" + h + "):ih,scale=" + w + ":" + h +
           ":force_original_aspect_ratio=increase,crop=" + w + ":" + h;
  // The backdrop is blurred at a quarter of the size and scaled up: a blur that wide hides the
  // difference, and it costs about a quarter of the render's CPU less than blurring 1080x1920.
  // For the same reason its two scalings take the cheapest filter (47 dB from bicubic ones),
  // which the 2018 ffmpeg.exe of the Windows bundle scales far more slowly than a new one.
  const std::string qw = std::to_string(TARGET_W / 4);
  const std::string qh = std::to_string(TARGET_H / 4);
  return "split=2[bg][fg];[bg]scale=" + qw + ":" + qh +
         ":force_original_aspect_ratio=increase:flags=fast_bilinear,crop=" + qw + ":" + qh +
         ",gblur=sigma=5,scale=" + w + ":" + h + ":flags=fast_bilinear[bg];[fg]scale=" + w +
         ":-2[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2";
}

fs::path render_clip(const fs::path& source_video, double start_time, double end_time,
                     CropMode crop_mode, const fs::path& ass_subtitle_path,
                     const fs::path& out_path, const fs::path& cache_dir) {
  _use_caption_font_config();
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  const double duration = std::max(0.1, end_time - start_time);
  std::string x_expression;
  fs::path commands;
  TemporaryFile commands_file;
  if (crop_mode == CropMode::FACE_FOLLOW) {
    const auto path = face_follow_path(source_video, start_time, start_time + duration, cache_dir);
    if (!path.empty()) {
      x_expression = crop_x_for_centre(path.front().centre);
      // A partial name: only this run reads it, and a crash leaves nothing the next start keeps.
      commands = partial_path_for((cache_dir.empty() ? fs::temp_directory_path() : cache_dir) /
                                  (out_path.stem().string() + ".follow.txt"));
      write_file_atomically(commands, crop_x_commands(path));
      commands_file.path = commands;
    }
  }
  // The tool runs in the captions' folder and is handed the filter files by relative names.
  const fs::path work_dir = fs::absolute(ass_subtitle_path).parent_path();
  const std::string video_filter =
      detail::crop_filter(crop_mode, x_expression, commands, work_dir) + "," +
      detail::caption_filter(ass_subtitle_path, work_dir);

  // ffmpeg writes a temporary file beside the output (same file system, so the rename is
  // atomic): a failed re-render keeps the user's last good clip, and the web server never
  // hands out a half-written one.
  PartialFile out(out_path);
  run({settings.ffmpeg_path, "-y", "-ss", format_fixed(start_time, 3), "-i",
       fs::absolute(source_video).string(), "-t", format_fixed(duration, 3), "-vf",
       video_filter, "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac",
       "-b:a", "160k", "-movflags", "+faststart", fs::absolute(out.path()).string()},
      work_dir);
  out.commit();
  return out_path;
}

fs::path render_still(const fs::path& source_video, double start_time, double at_seconds,
                      CropMode crop_mode, const fs::path& ass_subtitle_path,
                      const fs::path& out_path, const fs::path& cache_dir) {
  _use_caption_font_config();
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  const double at = std::max(0.0, at_seconds);
  std::string x_expression;
  if (crop_mode == CropMode::FACE_FOLLOW) {
    // The face near that moment only: a second of the path, not the clip's whole.
    const auto path = face_follow_path(source_video, start_time + at, start_time + at + 1.0, cache_dir);
    if (!path.empty()) x_expression = crop_x_for_centre(path.front().centre);
  }
  // The input is seeked, so its first frame is at 0: shifted to where the captions have it.
  const fs::path work_dir = fs::absolute(ass_subtitle_path).parent_path();
  const std::string filter = detail::crop_filter(crop_mode, x_expression) + ",setpts=PTS+" +
                             format_fixed(at, 3) + "/TB," +
                             detail::caption_filter(ass_subtitle_path, work_dir) + ",scale=540:960";
  PartialFile out(out_path);
  run({settings.ffmpeg_path, "-v", "error", "-y", "-ss", format_fixed(start_time + at, 3), "-i",
       fs::absolute(source_video).string(), "-frames:v", "1", "-vf", filter, "-q:v", "4",
       fs::absolute(out.path()).string()},
      work_dir);
  // Past the video's last frame the tool succeeds without writing anything.
  std::error_code ec;
  if (!fs::is_regular_file(out.path(), ec))
    throw FFmpegError("ffmpeg made no picture at " + format_fixed(start_time + at, 3) + " s of " +
                      source_video.string() + ": the video ends before it");
  out.commit();
  return out_path;
}

fs::path render_poster(const fs::path& clip_video, const fs::path& out_path, double at_seconds) {
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  PartialFile out(out_path);
  // A seek past the end writes no frame at all, so the time is kept inside the clip; half
  // size is plenty for a poster and keeps the job list light.
  const double duration = get_duration_seconds(clip_video);
  const double at = std::clamp(at_seconds, 0.0, std::max(0.0, duration - 0.1));
  run({settings.ffmpeg_path, "-v", "error", "-y", "-ss", format_fixed(at, 3), "-i",
       clip_video.string(), "-frames:v", "1", "-vf", "scale=540:960", "-q:v", "4",
       out.path().string()});
  out.commit();
  return out_path;
}

}  // namespace tarnwick
