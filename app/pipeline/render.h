// One clip cut from the source and reframed to a 1080x1920 captioned MP4 in one ffmpeg run.
#pragma once

#include <filesystem>
#include <string>

#include "app/models/job.h"

namespace tarnwick {

inline constexpr int TARGET_W = 1080;
inline constexpr int TARGET_H = 1920;

// Renders [start_time, end_time] (absolute seconds; at least 0.1 s long) of `source_video` in
// `crop_mode` with the captions of `ass_subtitle_path` burned in, and returns `out_path`.
// The file appears under `out_path` only when the run succeeded; a failed run leaves an
// earlier file there untouched. FACE_FOLLOW first finds the window's path (face_follow_path,
// cached in `cache_dir`). Throws FFmpegError.
std::filesystem::path render_clip(const std::filesystem::path& source_video, double start_time,
                                  double end_time, CropMode crop_mode,
                                  const std::filesystem::path& ass_subtitle_path,
                                  const std::filesystem::path& out_path,
                                  const std::filesystem::path& cache_dir = {});

// Writes a JPEG poster frame of the rendered clip `clip_video` (the frame at `at_seconds`, or
// the first one when the clip is shorter) to `out_path`, atomically like the clip itself, and
// returns `out_path`. Throws FFmpegError.
std::filesystem::path render_poster(const std::filesystem::path& clip_video,
                                    const std::filesystem::path& out_path, double at_seconds = 1.0);

// One 540x960 JPEG frame of a clip as render_clip would make it: the source at
// `start_time + at_seconds`, reframed by `crop_mode` and with the captions of
// `ass_subtitle_path` as they stand `at_seconds` into the clip. For previewing a choice
// without rendering the clip. Throws FFmpegError.
std::filesystem::path render_still(const std::filesystem::path& source_video, double start_time,
                                   double at_seconds, CropMode crop_mode,
                                   const std::filesystem::path& ass_subtitle_path,
                                   const std::filesystem::path& out_path,
                                   const std::filesystem::path& cache_dir = {});

}  // namespace tarnwick
