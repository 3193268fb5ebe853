// The HTTP application: the routes in the order a request is matched against them, the host
// and cross-origin rules, the one exception boundary, the static file trees, health and
// shutdown, and the start-up hook that brings up the store and the worker.
//
// Routes, in order: POST /api/uploads; GET /api/jobs, GET /api/jobs/{id}; GET and PATCH
// /api/clips/{id}; GET|HEAD /outputs/<file> (404 for partial names, renders in progress);
// GET /api/health; POST /api/shutdown;
// POST /v1/highlights; GET|HEAD /<anything> from the front end's tree (only when that
// directory exists when the application is built).
//
// Requests are read and framed by GuardedServer (app/http_server.h): time and size limits,
// framing errors and pipelining are handled there, and what it refuses is answered first.
//
// Rules applied before any route (and so to static files too):
//  - Host must be 127.0.0.1:<port> or localhost:<port>, else 403 (a page that rebinds its
//    DNS name to 127.0.0.1 can otherwise read every answer);
//  - POST, PUT, PATCH and DELETE carrying an Origin other than settings.frontend_origin or the
//    server's own origin get 403 before their handler runs (a plain cross-site form post could
//    otherwise upload or shut down), and so do those marked Sec-Fetch-Site: cross-site unless
//    their Origin is settings.frontend_origin; requests without either (scripts, curl) pass;
//  - a pre-flight OPTIONS from settings.frontend_origin or the server's own origin is answered
//    with every method and the requested headers allowed, with credentials.
// Every answer forbids framing by other sites (Content-Security-Policy frame-ancestors naming
// this server and settings.frontend_origin, X-Frame-Options SAMEORIGIN).
// Every body is read as its request's body before routing (uploads excepted: after one the
// connection is closed), so a refused body can never be taken for a second request.
//
// Thread rules: build, bind and serve from one thread; stop() may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/api/http_util.h"
#include "app/config.h"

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
  explicit HttpApp(std::filesystem::path frontend_dist = BUNDLE_DIR / "frontend_dist");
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
  std::unique_ptr<Server> server_;
  std::filesystem::path frontend_dist_;
  int port_ = 0;
  bool started_ = false;
};

// The start-up hook: creates the store's tables, then starts the worker thread.
void on_startup();

}  // namespace tarnwick
