// POST /api/uploads: a video enters the system.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_upload_routes(httplib::Server& server);

}  // namespace tarnwick

#include <string>

namespace tarnwick {

// The lower-cased extension of the last path component of a client's file name ("" when the
// name has no dot, or its only dot is first or last). Exposed for tests.
std::string upload_extension(const std::string& filename);

}  // namespace tarnwick
