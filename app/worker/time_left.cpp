#include "app/worker/time_left.h"

#include <algorithm>

#include "app/worker/job_lifecycle.h"

namespace tarnwick {

std::optional<double> estimate_seconds_left(const Job& job,
                                            const std::vector<std::shared_ptr<Clip>>& clips,
                                            const StageSpeeds& speeds,
                                            std::optional<double> download_seconds_left) {
  if (!job.duration_seconds) return std::nullopt;
  const double length = *job.duration_seconds;
  double left = 0.0;
  // Adds `fraction` of a stage's time over `media_seconds`; false when never measured.
  const auto add = [&](const char* stage, double media_seconds, double fraction = 1.0) {
    const std::optional<double> speed = speeds(stage);
    if (!speed) return false;
    left += *speed * media_seconds * std::clamp(fraction, 0.0, 1.0);
    return true;
  };
  // The clips' length still to render (while rendering).
  double render_seconds = 0.0;
  for (const auto& c : clips)
    if (c->status == ClipStatus::PENDING || c->status == ClipStatus::RENDERING)
      render_seconds += std::max(0.0, c->end_time - c->start_time);

  switch (job.status) {
    case JobStatus::EXTRACTING_AUDIO:
      if (job.progress < job_step(JobStatus::EXTRACTING_AUDIO)->last && !add(STAGE_AUDIO, length))
        return std::nullopt;
      [[fallthrough]];
    case JobStatus::TRANSCRIBING: {
      // Progress moves through the step's range while the transcription runs.
      double done = job.status == JobStatus::TRANSCRIBING ? step_fraction_done(job) : 0.0;
      if (download_seconds_left) {
        left += *download_seconds_left;
        done = 0.0;
      }
      if (!add(STAGE_TRANSCRIBE, length, 1.0 - done)) return std::nullopt;
      [[fallthrough]];
    }
    case JobStatus::FINDING_HIGHLIGHTS:
      if (!add(STAGE_HIGHLIGHTS, length)) return std::nullopt;
      // The clips are not known yet: all of rendering, per second of video, as measured.
      if (clips.empty()) return add(STAGE_RENDER_ALL, length) ? std::optional(left) : std::nullopt;
      [[fallthrough]];
    case JobStatus::RENDERING:
      if (!add(STAGE_RENDER, render_seconds)) return std::nullopt;
      return left;
    case JobStatus::PENDING:
    case JobStatus::COMPLETED:
    case JobStatus::FAILED:
    case JobStatus::CANCELLING:
    case JobStatus::CANCELLED:
      break;
  }
  return std::nullopt;
}

}  // namespace tarnwick
