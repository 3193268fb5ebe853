// The HTTP application: the routes in the order a request is matched against them, the host
// and cross-origin rules, the one exception boundary, the static file trees, health and
// shutdown, and the start-up hook that brings up the store and the worker.
//
// Routes, in order: POST /api/uploads; GET /api/jobs; GET, PATCH and DELETE /api/jobs/{id};
// POST /api/jobs/{id}/cancel and /retry; GET /api/jobs/{id}/poster and /clips.zip; PUT
// /api/jobs/{id}/name; GET /api/choices/defaults; GET /api/jobs/{id}/preview and /levels; GET
// and PATCH /api/clips/{id}; GET and PUT /api/clips/{id}/words; GET /api/clips/{id}/download;
// GET|HEAD /outputs/<file> (404
// for partial names, renders in progress); GET /api/health; POST /api/shutdown; POST
// /v1/highlights; GET /api/speech_models; GET|HEAD /<anything> from the front end's tree (only
// when that directory exists when the application is built). Each register_*_route(s) function
// of app/api/ adds its own; keep this list with them.
//
// Requests are read and framed by GuardedServer (app/http_server.h): time and size limits,
// framing errors and pipelining are handled there, and what it refuses is answered first. The
// application gives it each request's body policy: uploads are streamed to their handler,
// /v1/highlights takes up to MAX_HIGHLIGHT_BODY_BYTES, one large body at a time, and every
// other body at most MAX_BODY_BYTES, read before routing (after an upload the connection is
// closed), so a refused body can never be taken for a second request.
//
// The host, cross-origin and pre-flight rules and the headers every answer carries are
// check_request and answer_headers (app/http/request_rules.h), applied before any route and
// so to static files too.
//
// Thread rules: build, bind and serve from one thread; stop() may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/http/request_rules.h"

namespace httplib {
class Server;
}

namespace tarnwick {

inline constexpr const char* APP_TITLE = "Tarnwick";
inline constexpr const char* APP_VERSION = "0.1.0";
inline constexpr const char* LISTEN_HOST = "127.0.0.1";
inline constexpr int LISTEN_PORT = 8000;
// Server threads: each connection holds one while it lasts (browsers keep idle keep-alive
// connections; uploads and video streams hold one too). More start while all are taken, up to
// the maximum; above the minimum, idle ones end after a while.
inline constexpr size_t SERVER_MIN_THREADS = 16;
inline constexpr size_t SERVER_MAX_THREADS = 1024;

class HttpApp {
 public:
  // Creates the application: rules, exception boundary, routes in order. The front end is
  // served from `frontend_dist` only if that is a directory at this moment.
  explicit HttpApp(std::filesystem::path frontend_dist = locations().bundle_dir / "frontend_dist");
  ~HttpApp();  // stops serving if serve() is still running on another thread
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  // Writes one line per answered request to standard output
  // (`INFO:     127.0.0.1:51234 - "GET /api/health HTTP/1.1" 200 OK`). Call before serve().
  void enable_access_log();

  // Binds 127.0.0.1:`port` (0: a free port). Returns the port. Throws std::runtime_error
  // naming the address when it cannot be bound (for example, the port is taken).
  int bind(int port);

  // Runs the start-up hook (on_startup) unless it has run for this application. Throws what
  // the hook throws (a database that cannot be opened, say).
  void startup();

  // startup(), then answers requests until stop(). Requests that arrive before this wait in
  // the listen queue. Throws when the hook fails; nothing has been answered then.
  void serve();

  // Makes serve() return (connections in progress finish first). Safe from any thread.
  void stop();

  int port() const { return port_; }

  // The underlying server, for registering routes (as register_*_routes do).
  httplib::Server& server();

 private:
  class Server;
  SiteRules site_rules() const;

  std::unique_ptr<Server> server_;
  std::filesystem::path frontend_dist_;
  int port_ = 0;
  bool started_ = false;
};

// The start-up hook: creates the store's tables, then starts the worker thread.
void on_startup();

}  // namespace tarnwick
