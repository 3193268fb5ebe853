// A span of the recording that is unusually loud for it, as the loudness stage finds it and the
// highlight service weighs it, and the JSON form of the energy.json cache.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

struct EnergySpike {
  double start_time = 0.0;  // absolute seconds: time of the run's first frame
  double end_time = 0.0;    // time of the first frame after the run (or the last) + one window
  double peak_db = 0.0;     // loudest window in the span, dBFS
  double z_score = 0.0;     // highest window score in the span
};

// The JSON array form of energy.json: objects with start_time, end_time, peak_db, z_score in
// that order, two-space indent, shortest round-trip numbers (12.0, -31.52734375).
std::string spikes_to_json(const std::vector<EnergySpike>& spikes);

// Reads that form back. Every member must be present and a number; extra members are ignored.
// Throws std::runtime_error saying which spike and member is wrong, or that the text is not a
// JSON array.
std::vector<EnergySpike> spikes_from_json(const std::string& text);

}  // namespace tarnwick
