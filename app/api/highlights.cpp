#include "app/api/highlights.h"

#include <httplib.h>

namespace tarnwick {

// Filled in with the built-in highlight service.
void register_highlight_routes(httplib::Server&) {}

}  // namespace tarnwick
