// How long a running job still needs, from this machine's measured speed of each stage.
//
// process_video measures every stage that really runs (a cached one costs nothing and is not
// measured) and keeps the speed in the store (Session::record_stage_speed): seconds of work
// per second of video, or, for rendering, per second of clip.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/job.h"

namespace tarnwick {

inline constexpr const char* STAGE_AUDIO = "audio";  // extraction and loudness analysis
inline constexpr const char* STAGE_TRANSCRIBE = "transcribe";
inline constexpr const char* STAGE_HIGHLIGHTS = "highlights";
inline constexpr const char* STAGE_RENDER = "render";          // per second of clip
inline constexpr const char* STAGE_RENDER_ALL = "render_all";  // a job's clips, per second of video

// A stage's kept speed, or nothing when none was measured yet.
using StageSpeeds = std::function<std::optional<double>(const char* stage)>;

// Seconds left for `job` with `clips`, or nothing when the job is not running (pending,
// completed, failed), its length is not known yet, or a stage still ahead was never measured
// (a first job shows no estimate rather than a wrong one).
// `download_seconds_left`: while the job waits for the speech model to download, the time that
// still takes; the whole transcription is then still ahead.
std::optional<double> estimate_seconds_left(const Job& job,
                                            const std::vector<std::shared_ptr<Clip>>& clips,
                                            const StageSpeeds& speeds,
                                            std::optional<double> download_seconds_left = std::nullopt);

}  // namespace tarnwick
