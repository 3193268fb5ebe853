// GET /api/choices/defaults: what "auto" means for an upload's choices on this server (the
// highlight settings), so the page can say it rather than leave a blank.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_choice_defaults_route(httplib::Server& server);

}  // namespace tarnwick
