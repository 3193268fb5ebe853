// The job endpoints: GET /api/jobs (newest first), GET /api/jobs/{job_id} (with its clips), its
// poster and clips archive, and the changes (PATCH, DELETE, cancel, retry), which go through
// app/worker/job_lifecycle.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_job_routes(httplib::Server& server);

}  // namespace tarnwick
