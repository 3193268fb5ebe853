// POST /v1/highlights: the built-in highlight service, answering the same protocol as a
// hosted one so that the default highlight_service_url points at this very process.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_highlight_routes(httplib::Server& server);

}  // namespace tarnwick
