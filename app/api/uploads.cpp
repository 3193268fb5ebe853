#include "app/api/uploads.h"

#include <httplib.h>

namespace tarnwick {

// Filled in with the upload endpoint.
void register_upload_routes(httplib::Server&) {}

}  // namespace tarnwick
