// GET /api/jobs (newest first) and GET /api/jobs/{job_id} (with its clips). Read-only.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_job_routes(httplib::Server& server);

}  // namespace tarnwick
