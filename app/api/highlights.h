// POST /v1/highlights: the built-in highlight service, answering the same protocol as a
// hosted one so that the default highlight_service_url points at this very process.
#pragma once

#include <cstddef>

namespace httplib {
class Server;
}

namespace tarnwick {

// A ten-hour transcript is about 100,000 words and 10,000 segments, some 8 MB as JSON even
// with every character escaped; this leaves room for that and for the loudness spikes.
inline constexpr size_t MAX_HIGHLIGHT_BODY_BYTES = 32 * 1024 * 1024;

void register_highlight_routes(httplib::Server& server);

}  // namespace tarnwick
