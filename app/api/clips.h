// /api/clips/{clip_id}: reading one clip (GET), and the trim edit (PATCH) beside it.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

// Registers every /api/clips route; the application calls it once, in route order.
void register_clip_routes(httplib::Server& server);

}  // namespace tarnwick
