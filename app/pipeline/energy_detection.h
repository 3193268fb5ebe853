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

#include "app/models/energy_spike.h"

namespace tarnwick {

// Spikes of the WAV (or any file libsndfile reads; channels are averaged) in time order.
// Streams over the file: memory grows with the number of windows, never with the number of
// samples. A file without samples has one silent frame and no spike.
// Throws std::runtime_error naming the file for an unreadable WAV, and for a window_seconds that
// gives a hop of 0 samples (or is not a number).
std::vector<EnergySpike> detect_energy_spikes(const std::filesystem::path& wav_path,
                                              double window_seconds = 1.0,
                                              double std_threshold = 1.8);

}  // namespace tarnwick
