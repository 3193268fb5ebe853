// POST /api/uploads: a video enters the system.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_upload_routes(httplib::Server& server);

}  // namespace tarnwick
