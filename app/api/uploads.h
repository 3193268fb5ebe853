// POST /api/uploads: a video enters the system.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_upload_routes(httplib::Server& server);

}  // namespace tarnwick

#include <cstdint>
#include <string>

namespace tarnwick {

// The lower-cased extension of the last path component of a client's file name ("" when the
// name has no dot, or its only dot is first or last). Exposed for tests.
std::string upload_extension(const std::string& filename);

// The limit as the 413 message writes it: the shortest decimal form with at least one digit
// after the point (8.0, 0.5).
std::string max_upload_size_text(double gigabytes);

// The 413 message: the limit and the setting that holds it, and the upload's size when the
// request said it (0: it did not).
std::string too_large_text(std::uint64_t request_bytes, double limit_gb);

}  // namespace tarnwick
