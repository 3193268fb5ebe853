// One clip's render inside a session the caller holds, which the pipeline benchmark times on its
// own; the worker's tasks are the way in for everything else.
#pragma once

#include <filesystem>
#include <memory>

#include "app/db.h"
#include "app/models/transcript.h"

namespace tarnwick::detail {

// Renders `clip` (captions, vertical render, quack pass when censoring finds profanity, a check
// of the result) inside the caller's session, then publishes outputs/<clip id>.mp4 in one step,
// all from the times, words and job choices of the clip's revision when it starts. Never throws
// for a render problem: the outcome is the clip's status, and a failure also sets the job's
// error_message; the previous file stays. When the clip changed meanwhile nothing is published
// and the clip stays pending for the render its change queued. `only_if_waiting`: nothing is
// done for a clip already completed or failed at its revision. A commit that fails even after
// retries propagates.
void render_single_clip(Session& session, const std::shared_ptr<Job>& job,
                        const std::shared_ptr<Clip>& clip, const Transcript& transcript,
                        const std::filesystem::path& work_dir, bool only_if_waiting = false);

}  // namespace tarnwick::detail
