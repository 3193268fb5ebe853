// Loudness spikes: spans of the extracted WAV that are unusually loud for this recording.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

struct EnergySpike {
  double start_time = 0.0;  // absolute seconds
  double end_time = 0.0;
  double peak_db = 0.0;  // loudest window in the span, dBFS
  double z_score = 0.0;  // highest window score in the span
};

// Scores windows of `window_seconds` against the whole track's mean level and merges runs of
// windows scoring at least `std_threshold`. Streams over the file: memory does not grow with
// its length. Throws std::runtime_error for an unreadable WAV or a window of 0 samples.
std::vector<EnergySpike> detect_energy_spikes(const std::filesystem::path& wav_path,
                                              double window_seconds = 1.0,
                                              double std_threshold = 1.8);

// The JSON array form of energy.json (two-space indent, shortest round-trip numbers), and back.
std::string spikes_to_json(const std::vector<EnergySpike>& spikes);
std::vector<EnergySpike> spikes_from_json(const std::string& text);

}  // namespace tarnwick
