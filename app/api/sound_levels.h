// GET /api/jobs/{job_id}/levels?start=S&end=E: how loud the job's audio is over [S, E] of the
// source, for the strip a clip is trimmed on: {"start", "step", "levels": [0..1, ...]}, one
// level per step (at least 0.1 s; more when the range is long), 0 at -60 dBFS or below, 1 at
// full scale.
#pragma once

#include <filesystem>
#include <vector>

namespace httplib {
class Server;
}

namespace tarnwick {

void register_sound_levels_route(httplib::Server& server);

struct SoundLevels {
  double start = 0;
  double step = 0.1;
  std::vector<double> levels;
};

// The levels of [start, end] of a WAV file, clamped to the file. Throws std::runtime_error
// when it cannot be read.
SoundLevels sound_levels(const std::filesystem::path& wav, double start, double end);

}  // namespace tarnwick
