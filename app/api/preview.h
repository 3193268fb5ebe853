// GET /api/jobs/{job_id}/preview?crop_mode=...&caption_style=...: a JPEG still of the job's
// first clip in that framing and caption style (each defaults to the job's own), rendered
// through the same caption and crop path as the clips, so a choice can be seen before every
// clip is rendered again.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_preview_route(httplib::Server& server);

}  // namespace tarnwick
