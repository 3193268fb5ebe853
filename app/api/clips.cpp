#include "app/api/clips.h"

#include <httplib.h>

#include "app/api/http_util.h"
#include "app/db.h"
#include "app/models/views.h"

namespace tarnwick {

namespace {

constexpr const char* CLIP_PATH = R"(/api/clips/([^/]+))";

void get_clip(const httplib::Request& req, httplib::Response& res) {
  Session session;
  auto clip = session.get_clip(req.matches[1].str());
  if (!clip) throw HttpError(404, "Clip not found");
  send_json(res, 200, clip_read(*clip));
}

}  // namespace

void register_clip_routes(httplib::Server& server) {
  server.Get(CLIP_PATH, get_clip);
}

}  // namespace tarnwick
