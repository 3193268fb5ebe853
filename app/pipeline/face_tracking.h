// The face_follow framing: where a full-height 9:16 window should sit over a clip's time so
// that it keeps the main speaker's face, as a calm path that ffmpeg's crop can follow.
//
// Steps: detect_faces (frames decoded small, about 5 a second, only for the clip's range) ->
// plan_face_path (one face chosen and kept, its centre smoothed) -> crop_x_commands (the path
// as commands that move the crop). face_follow_path runs the first two with a cache per clip
// time range. Worker thread only (the detector is not shared); plan_face_path,
// crop_x_for_centre and crop_x_commands are pure.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

// A detected face; every value a fraction of the frame's width (x, w) or height (y, h).
struct FaceBox {
  double x = 0, y = 0, w = 0, h = 0;
};

struct FaceSample {
  double t = 0;  // seconds from the clip's start
  std::vector<FaceBox> faces;
};

// Where the window's centre is at time t (seconds from the clip's start), as a fraction of
// the source's width. Between points the centre moves in a straight line; two points with the
// same time are a cut.
struct PathPoint {
  double t = 0;
  double centre = 0.5;
};

// Samples per second and decoded width used for detection.
inline constexpr double FACE_SAMPLES_PER_SECOND = 5.0;
inline constexpr int FACE_DECODE_WIDTH = 480;

// Decodes [start, end] of `source` at FACE_SAMPLES_PER_SECOND, FACE_DECODE_WIDTH wide, in
// grey, and finds the frontal faces in each frame as it arrives with OpenCV's packaged Haar
// cascade: the whole frame once a second, in between only near the faces just seen and at
// about their size. Throws FFmpegError when decoding fails and std::runtime_error when the
// cascade cannot be loaded.
std::vector<FaceSample> detect_faces(const std::filesystem::path& source, double start,
                                     double end);

// The window's path for `samples` (in time order). `window_width` is the window's width as a
// fraction of the source's width. Faces are linked into tracks; the track with the most face
// area over time (largest and most persistent) is followed while it lasts, and when it ends
// the best one present takes over, with a cut when it is far away. The centre is median-
// filtered, held still wherever it stays within a small band for a second or more, and kept
// within the frame. No face at all gives an empty path (the caller centres the window).
std::vector<PathPoint> plan_face_path(const std::vector<FaceSample>& samples,
                                      double window_width);

// The crop's left edge for a centre `c` (a fraction of the width): "c*iw-ow/2".
std::string crop_x_for_centre(double centre);

// A script for ffmpeg's sendcmd filter that moves the crop named "crop@follow" along the
// path: at the start of each stretch between two points, x becomes that stretch's line in t,
// so every expression stays short (ffmpeg refuses a single expression of a few thousand
// characters, which a long clip's whole path would need). Before the first point the crop
// keeps the x it was given (crop_x_for_centre of the first point).
std::string crop_x_commands(const std::vector<PathPoint>& path);

// detect_faces + plan_face_path for [start, end] of `source`, cached in `cache_dir` as
// faces_<start>_<end>.json (times to the millisecond): a render of the same range reuses it.
// An empty `cache_dir` caches nothing.
std::vector<PathPoint> face_follow_path(const std::filesystem::path& source, double start,
                                        double end, const std::filesystem::path& cache_dir);

}  // namespace tarnwick
