// Loudness spikes: spans of the extracted WAV that are unusually loud for this recording.
//
// Frame k is 2*hop samples centred on sample k*hop (hop = window_seconds * rate, truncated),
// zeros outside the file; its level is 20*log10(max(RMS, 1e-6)) dB and its score is the level
// against the mean and population deviation of all levels. Runs of frames scoring at least the
// threshold become one spike each.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

struct EnergySpike {
  double start_time = 0.0;  // absolute seconds: time of the run's first frame
  double end_time = 0.0;    // time of the first frame after the run (or the last) + one window
  double peak_db = 0.0;     // loudest window in the span, dBFS
  double z_score = 0.0;     // highest window score in the span
};

// Spikes of the WAV (or any file libsndfile reads; channels are averaged) in time order.
// Streams over the file: memory grows with the number of windows, never with the number of
// samples. A file without samples has one silent frame and no spike.
// Throws std::runtime_error naming the file for an unreadable WAV, and for a window_seconds that
// gives a hop of 0 samples (or is not a number).
std::vector<EnergySpike> detect_energy_spikes(const std::filesystem::path& wav_path,
                                              double window_seconds = 1.0,
                                              double std_threshold = 1.8);

// The JSON array form of energy.json: objects with start_time, end_time, peak_db, z_score in
// that order, two-space indent, shortest round-trip numbers (12.0, -31.52734375).
std::string spikes_to_json(const std::vector<EnergySpike>& spikes);

// Reads that form back. Every member must be present and a number; extra members are ignored.
// Throws std::runtime_error saying which spike and member is wrong, or that the text is not a
// JSON array.
std::vector<EnergySpike> spikes_from_json(const std::string& text);

}  // namespace tarnwick
