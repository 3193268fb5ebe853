#include "app/pipeline/face_tracking.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/config.h"
#include "app/platform/file_handle.h"
#include "app/utils/atomic_file.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/utils/resources.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* CASCADE_FILE = "haarcascade_frontalface_default.xml";
constexpr const char* CASCADE_DIRS[] = {"/usr/share/opencv4/haarcascades",
                                        "/usr/share/opencv/haarcascades"};

// Track linking: a face continues a track when its centre is within this many face widths of
// the track's last face, seen at most this long ago. People side by side sit two or more face
// widths apart; a speaker walking briskly moves about one between samples.
constexpr double LINK_FACE_WIDTHS = 1.5;
constexpr double LINK_GAP_SECONDS = 1.0;
// The centre is held still while it stays within this share of the window's width for at
// least HOLD_SECONDS: detections jitter by a few pixels, and a seated speaker sways.
constexpr double HOLD_BAND = 0.15;
constexpr double HOLD_SECONDS = 1.0;
// A switch to another face further than this share of the window's width is a cut, not a pan.
constexpr double CUT_WINDOWS = 0.5;
// Every this many samples (once a second) the whole frame is searched; in between, only
// around the faces of the sample before. A newcomer is thus found within a second.
constexpr size_t FULL_SEARCH_EVERY = 5;

cv::CascadeClassifier _load_cascade() {
  std::vector<fs::path> dirs(std::begin(CASCADE_DIRS), std::end(CASCADE_DIRS));
  dirs.push_back(ASSETS_DIR() / "opencv");  // where the Windows bundle ships it
  for (const fs::path& dir : dirs) {
    const fs::path p = dir / CASCADE_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    cv::CascadeClassifier c;
    if (c.load(platform::narrow_path(p))) return c;
  }
  throw std::runtime_error(std::string("cannot load the face detector ") + CASCADE_FILE +
                           ": install the Debian package opencv-data");
}

std::pair<int, int> _video_size(const fs::path& source) {
  const auto doc = probe(source);
  if (doc.contains("streams") && doc["streams"].is_array())
    for (const auto& s : doc["streams"])
      if (s.value("codec_type", "") == "video" && s.contains("width") && s["width"].is_number() &&
          s.contains("height") && s["height"].is_number())
        return {s["width"].get<int>(), s["height"].get<int>()};
  throw std::runtime_error("cannot find a video stream in " + source.string());
}

struct Track {
  std::vector<std::pair<size_t, FaceBox>> faces;  // sample index, face
  double area = 0;                                // sum over its faces
};

std::vector<Track> _link_tracks(const std::vector<FaceSample>& samples) {
  std::vector<Track> tracks;
  for (size_t k = 0; k < samples.size(); ++k) {
    std::vector<bool> taken(tracks.size(), false);
    for (const FaceBox& f : samples[k].faces) {
      const double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
      size_t best = tracks.size();
      double best_d = std::numeric_limits<double>::max();
      for (size_t i = 0; i < tracks.size(); ++i) {
        if (taken[i]) continue;
        const auto& [last_k, last] = tracks[i].faces.back();
        if (samples[k].t - samples[last_k].t > LINK_GAP_SECONDS || last_k == k) continue;
        const double d = std::hypot(cx - (last.x + last.w / 2), cy - (last.y + last.h / 2));
        if (d <= LINK_FACE_WIDTHS * std::max(f.w, last.w) && d < best_d) {
          best = i;
          best_d = d;
        }
      }
      if (best == tracks.size()) {
        tracks.emplace_back();
        taken.push_back(false);
      }
      taken[best] = true;
      tracks[best].faces.emplace_back(k, f);
      tracks[best].area += f.w * f.h;
    }
  }
  return tracks;
}

// The median (the upper one for an even count).
double _median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holds: runs of at least HOLD_SECONDS within a band become one constant value.
void _hold_still_runs(const std::vector<double>& t, std::vector<double>& c, size_t lo,
                      size_t hi, double band) {
  size_t i = lo;
  while (i < hi) {
    size_t j = i;
    double mn = c[i], mx = c[i];
    while (j + 1 < hi && std::max(mx, c[j + 1]) - std::min(mn, c[j + 1]) <= band) {
      ++j;
      mn = std::min(mn, c[j]);
      mx = std::max(mx, c[j]);
    }
    if (t[j] - t[i] >= HOLD_SECONDS) {
      const double v = _median(std::vector<double>(c.begin() + long(i), c.begin() + long(j) + 1));
      std::fill(c.begin() + long(i), c.begin() + long(j) + 1, v);
      i = j + 1;
    } else {
      ++i;
    }
  }
}

std::string _num(double v) { return format_fixed(v, 4); }

fs::path _cache_path(const fs::path& dir, double start, double end) {
  return dir / ("faces_" + format_fixed(start, 3) + "_" + format_fixed(end, 3) + ".json");
}

// Which track each of `n` samples follows: the current one while it lasts (first to last
// face), then the one with the most area among those present; before the first face, the
// first face followed. Precondition: `tracks` is not empty.
std::vector<int> _followed_tracks(const std::vector<Track>& tracks, size_t n) {
  std::vector<int> chosen(n, -1);
  int current = -1;
  const auto covers = [&](int i, size_t k) {
    return tracks[i].faces.front().first <= k && k <= tracks[i].faces.back().first;
  };
  for (size_t k = 0; k < n; ++k) {
    if (current < 0 || !covers(current, k)) {
      int best = -1;
      for (int i = 0; i < int(tracks.size()); ++i)
        if (covers(i, k) && (best < 0 || tracks[i].area > tracks[best].area)) best = i;
      if (best >= 0) current = best;
    }
    chosen[k] = current;
  }
  const auto first = std::find_if(chosen.begin(), chosen.end(), [](int c) { return c >= 0; });
  std::fill(chosen.begin(), first, *first);
  return chosen;
}

// `path` without the points that lie on the straight line between their neighbours: they add
// nothing to the crop's commands.
std::vector<PathPoint> _without_points_on_lines(const std::vector<PathPoint>& path) {
  std::vector<PathPoint> kept;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && i + 1 < path.size() && kept.back().t < path[i].t &&
        path[i].t < path[i + 1].t) {
      const PathPoint& a = kept.back();
      const PathPoint& b = path[i + 1];
      const double on_line =
          a.centre + (b.centre - a.centre) * (path[i].t - a.t) / (b.t - a.t);
      if (std::fabs(on_line - path[i].centre) < 1e-6) continue;
    }
    kept.push_back(path[i]);
  }
  return kept;
}

}  // namespace

std::vector<FaceSample> detect_faces(const fs::path& source, double start, double end) {
  cv::CascadeClassifier cascade = _load_cascade();
  const auto [src_w, src_h] = _video_size(source);
  if (src_w <= 0 || src_h <= 0) throw std::runtime_error("bad video size in " + source.string());
  const int w = FACE_DECODE_WIDTH;
  const int h = std::max(2, static_cast<int>(std::lround(double(w) * src_h / src_w / 2)) * 2);
  const size_t frame_bytes = size_t(w) * size_t(h);
  const cv::Rect whole(0, 0, w, h);

  std::vector<FaceSample> out;
  std::string pending;  // bytes of the frame being received
  // No histogram equalisation: a plain backdrop then stretches the face's contrast away.
  const int min_face = std::max(16, h / 14);
  const auto detect = [&](const cv::Mat& frame) {
    const size_t k = out.size();
    std::vector<cv::Rect> found;
    if (k % FULL_SEARCH_EVERY == 0 || out.back().faces.empty()) {
      // Scale steps of 20 %: half the pyramid levels of the usual 10 %, and a speaker's face
      // is still found in nearly every frame.
      cascade.detectMultiScale(frame, found, 1.2, 3, 0, cv::Size(min_face, min_face));
    } else {
      // Between whole-frame searches a face is looked for only around where it just was and at
      // about its size: a fraction of the cost, and it keeps the same faces.
      for (const FaceBox& f : out.back().faces) {
        const int fw = int(std::lround(f.w * w)), fh = int(std::lround(f.h * h));
        const cv::Rect around = cv::Rect(int(std::lround(f.x * w)) - fw, int(std::lround(f.y * h)) - fh,
                                       3 * fw, 3 * fh) & whole;
        const int lo = std::max(min_face, fw * 7 / 10), hi = fw * 3 / 2;
        if (around.width < lo || around.height < lo) continue;
        std::vector<cv::Rect> here;
        cascade.detectMultiScale(frame(around), here, 1.1, 3, 0, cv::Size(lo, lo), cv::Size(hi, hi));
        for (cv::Rect r : here) {
          r.x += around.x;
          r.y += around.y;
          // Two faces close together search overlapping areas: each face once.
          const bool seen = std::any_of(found.begin(), found.end(), [&](const cv::Rect& o) {
            return (o & r).area() * 2 > std::min(o.area(), r.area());
          });
          if (!seen) found.push_back(r);
        }
      }
    }
    FaceSample s;
    s.t = (double(k) + 0.5) / FACE_SAMPLES_PER_SECOND;
    for (const cv::Rect& r : found)
      s.faces.push_back({double(r.x) / w, double(r.y) / h, double(r.width) / w,
                         double(r.height) / h});
    out.push_back(std::move(s));
  };
  // Frames are searched as they arrive, while ffmpeg decodes the next ones. The loop filter
  // only polishes the picture, and frames nothing refers to are not needed at 5 a second:
  // skipping both makes decoding a 1080p source markedly cheaper, and the detector does not
  // notice.
  run_streaming(
      {settings.ffmpeg_path, "-y", "-v", "error", "-skip_loop_filter", "all", "-skip_frame",
       "noref", "-ss", format_fixed(start, 3), "-i", source.string(), "-t",
       format_fixed(std::max(0.1, end - start), 3), "-an", "-sn", "-vf",
       "fps=" + format_fixed(FACE_SAMPLES_PER_SECOND, 3) + ",scale=" + std::to_string(w) + ":" +
           std::to_string(h) + ",format=gray",
       "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
      [&](const char* data, size_t size) {
        while (size > 0) {
          const size_t take = std::min(size, frame_bytes - pending.size());
          pending.append(data, take);
          data += take;
          size -= take;
          if (pending.size() == frame_bytes) {
            detect(cv::Mat(h, w, CV_8UC1, pending.data()));
            pending.clear();
          }
        }
      });
  return out;
}

std::vector<PathPoint> plan_face_path(const std::vector<FaceSample>& samples,
                                      double window_width) {
  const std::vector<Track> tracks = _link_tracks(samples);
  if (tracks.empty() || window_width >= 1.0) return {};
  const size_t n = samples.size();

  const std::vector<int> chosen = _followed_tracks(tracks, n);

  // The followed face's centre at each sample; between its detections, held at the last one.
  std::vector<double> t(n), c(n);
  for (size_t k = 0; k < n; ++k) {
    t[k] = samples[k].t;
    const auto& faces = tracks[chosen[k]].faces;
    auto it = std::upper_bound(faces.begin(), faces.end(), k,
                               [](size_t v, const auto& f) { return v < f.first; });
    const FaceBox& f = it == faces.begin() ? faces.front().second : std::prev(it)->second;
    c[k] = f.x + f.w / 2;
  }

  // Runs of one followed face, each smoothed on its own: a cut is never smeared.
  const double lo_edge = window_width / 2, hi_edge = 1.0 - window_width / 2;
  std::vector<double> smooth(c);
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t k = 0; k < n;) {
    size_t j = k;
    while (j < n && chosen[j] == chosen[k]) ++j;
    runs.emplace_back(k, j);
    k = j;
  }
  for (const auto& [lo, hi] : runs) {
    for (size_t k = lo; k < hi; ++k) {  // centred median of five: outliers go, no lag
      const size_t a = k >= lo + 2 ? k - 2 : lo, b = std::min(hi, k + 3);
      smooth[k] = _median(std::vector<double>(c.begin() + long(a), c.begin() + long(b)));
    }
    for (size_t k = lo; k < hi; ++k) smooth[k] = std::clamp(smooth[k], lo_edge, hi_edge);
    _hold_still_runs(t, smooth, lo, hi, HOLD_BAND * window_width);
  }

  std::vector<PathPoint> path;
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto [lo, hi] = runs[r];
    if (r > 0) {
      const double before = path.back().centre;
      if (std::fabs(smooth[lo] - before) > CUT_WINDOWS * window_width)
        path.push_back({t[lo], before});  // the old place up to the cut, then the new one
    }
    for (size_t k = lo; k < hi; ++k) path.push_back({t[k], smooth[k]});
  }
  return _without_points_on_lines(path);
}

std::string crop_x_for_centre(double centre) { return _num(centre) + "*iw-ow/2"; }

std::string crop_x_commands(const std::vector<PathPoint>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const PathPoint& a = path[i];
    std::string x;
    if (i + 1 == path.size() || path[i + 1].centre == a.centre) {
      x = crop_x_for_centre(a.centre);
    } else {
      const PathPoint& b = path[i + 1];
      if (b.t <= a.t) continue;  // a cut: the next point's stretch starts at the same moment
      x = "(" + _num(a.centre) + "+(" + _num(b.centre - a.centre) + ")*(t-" + _num(a.t) + ")/" +
          _num(b.t - a.t) + ")*iw-ow/2";
    }
    out += _num(a.t) + " crop@follow x '" + x + "';\n";
  }
  return out;
}

std::vector<PathPoint> face_follow_path(const fs::path& source, double start, double end,
                                        const fs::path& cache_dir) {
  const fs::path cache = cache_dir.empty() ? fs::path() : _cache_path(cache_dir, start, end);
  std::error_code ec;
  if (!cache.empty() && fs::is_regular_file(cache, ec)) {
    try {
      std::ifstream in(cache, std::ios::binary);
      const auto doc = nlohmann::json::parse(in);
      std::vector<PathPoint> path;
      for (const auto& p : doc.at("path"))
        path.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
      return path;
    } catch (const std::exception&) {
      // An unreadable cache is made again below.
    }
  }
  const auto [w, h] = _video_size(source);
  const double window_width = std::min(1.0, double(h) * 1080.0 / 1920.0 / double(w));
  const auto path = plan_face_path(detect_faces(source, start, end), window_width);
  if (!cache.empty()) {
    fs::create_directories(cache_dir);
    nlohmann::json points = nlohmann::json::array();
    for (const auto& p : path) points.push_back({p.t, p.centre});
    write_file_atomically(cache, to_compact_json(nlohmann::json{{"path", points}}));
  }
  return path;
}

}  // namespace tarnwick
