#include "app/http_app.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <httplib.h>

#include "app/api/clips.h"
#include "app/api/choice_defaults.h"
#include "app/api/clips_zip.h"
#include "app/api/highlights.h"
#include "app/api/job_name.h"
#include "app/api/speech_models.h"
#include "app/api/jobs.h"
#include "app/api/preview.h"
#include "app/api/sound_levels.h"
#include "app/api/uploads.h"
#include "app/db.h"
#include "app/http/request_rules.h"
#include "app/http_server.h"
#include "app/platform/net.h"
#include "app/static_files.h"
#include "app/utils/atomic_file.h"
#include "app/worker/job_lifecycle.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The library keeps its listening socket to itself; we need it once, to lengthen the listen
// queue (the library's is 5, too short for a browser opening several connections at once).
class HttpApp::Server : public GuardedServer {
 public:
  Server() : GuardedServer(SERVER_MIN_THREADS, SERVER_MAX_THREADS) {}
  int listening_socket() const { return svr_sock_; }
};

namespace {

// How long the answer to a shutdown request has to leave before the process ends.
constexpr auto SHUTDOWN_DELAY = std::chrono::milliseconds(500);

const char* _reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Server Error" : status >= 400 ? "Error" : "";
  }
}

// Whether a file name is a partial one (see partial_path_for): "x.partial.mp4", "x.partial".
bool _is_partial_name(const std::string& relative) {
  const fs::path name = utf8_path(relative).filename();
  const std::string stem = name.stem().string();
  return name.extension() == ".partial" ||
         (stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".partial") == 0);
}

void _log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Access lines go to standard output through one writer thread. Dozens of server threads each
// appending to the log file queued on the file's lock in the kernel, and that wait showed up as
// the slowest requests. A line reaches the file within moments of its request; only a crash in
// that moment can lose it (what the program itself prints still goes out line by line).
class AccessLog {
 public:
  void add(std::string line) {
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread(&AccessLog::write_forever, this).detach();
        started_ = true;
      }
      was_empty = pending_.empty();
      pending_ += line;
    }
    if (was_empty) ready_.notify_one();
  }

 private:
  [[noreturn]] void write_forever() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !pending_.empty(); });
      }
      // Let the lines of a busy moment gather: one write and one wake-up for many requests.
      std::this_thread::sleep_for(BATCH_DELAY);
      {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
      }
      // Nowhere to write: the lines are dropped rather than stall requests.
      std::fwrite(batch.data(), 1, batch.size(), stdout);
      std::fflush(stdout);
      std::clearerr(stdout);
      batch.clear();
    }
  }

  static constexpr auto BATCH_DELAY = std::chrono::milliseconds(2);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;   // guarded by mutex_: whole lines not yet written
  bool started_ = false;  // guarded by mutex_
};

// Never destroyed: the writer thread runs until the process ends.
AccessLog& _access_log() {
  static AccessLog* log = new AccessLog;
  return *log;
}

[[noreturn]] void _delayed_exit() {
  std::this_thread::sleep_for(SHUTDOWN_DELAY);
  // No clean-up on purpose: running and queued tasks are abandoned, no exit handlers run.
  ::_exit(0);
}

// How connections are kept and bodies read, for every route.
void _set_transport(GuardedServer& svr) {
  // The library writes headers and body in two calls; without this a small answer waits for
  // the client's delayed ACK (about 40 ms per request on a keep-alive connection).
  svr.set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, which lets a second copy of the program listen on
  // the same port and silently receive half of the requests. SO_REUSEADDR only allows a quick
  // restart over connections still in TIME_WAIT; a port in use fails to bind, as it should.
  svr.set_socket_options([](socket_t sock) { net::allow_quick_rebind(static_cast<net::Socket>(sock)); });
  svr.set_keep_alive_max_count(1000);
  svr.set_body_policy([](std::string_view method, std::string_view path) {
    BodyPolicy policy;
    policy.limit = MAX_BODY_BYTES;
    if (method == "POST" && path == "/api/uploads") {
      policy.streamed = true;  // the handler applies max_upload_size_gb
    } else if (path == "/v1/highlights") {
      policy.limit = MAX_HIGHLIGHT_BODY_BYTES;
      policy.exclusive_above = MAX_BODY_BYTES;
    }
    return policy;
  });
}

// The host, cross-origin and pre-flight rules, before any route (static files included).
HandlerResponse _apply_site_rules(const Request& req, Response& res, const SiteRules& rules) {
  // Framing and size refusals come first: the request itself could not be read as sent.
  if (auto refusal = GuardedServer::refusal_of(req)) {
    send_detail(res, refusal->status, refusal->message);
    return HandlerResponse::Handled;
  }
  std::vector<std::string_view> hosts;
  for (auto [it, end] = req.headers.equal_range("Host"); it != end; ++it)
    hosts.push_back(it->second);
  const std::string origin = req.get_header_value("Origin");
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  const std::string asked = req.get_header_value("Access-Control-Request-Headers");
  const RuleVerdict verdict =
      check_request({req.method, hosts, origin, fetch_site,
                     req.has_header("Access-Control-Request-Method"), asked},
                    rules);
  switch (verdict.kind) {
    case RuleVerdict::Kind::PASS:
      return HandlerResponse::Unhandled;
    case RuleVerdict::Kind::REFUSE:
      send_detail(res, verdict.status, verdict.message);
      return HandlerResponse::Handled;
    case RuleVerdict::Kind::PREFLIGHT:
      res.status = 200;
      for (const auto& [name, value] : verdict.headers) res.set_header(name, value);
      res.set_content("OK", "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

// The routes, in the order a request is matched against them (listed in http_app.h).
void _register_routes(httplib::Server& svr, const fs::path& frontend_dist) {
  register_upload_routes(svr);
  register_job_routes(svr);
  register_clips_zip_route(svr);
  register_job_name_route(svr);
  register_choice_defaults_route(svr);
  register_preview_route(svr);
  register_sound_levels_route(svr);
  register_clip_routes(svr);
  svr.Get(R"(/outputs/(.*))", [](const Request& req, Response& res) {
    // A render in progress is written under its partial name; it is not a clip yet.
    if (_is_partial_name(req.matches[1].str())) {
      res.status = 404;
      return;
    }
    serve_static(req, res, settings.output_dir, req.matches[1].str(), StaticMode::FILES_ONLY);
  });
  svr.Get("/api/health", [](const Request&, Response& res) {
    send_json(res, 200, nlohmann::ordered_json{{"status", "ok"}});
  });
  svr.Post("/api/shutdown", [](const Request&, Response& res) {
    std::thread(_delayed_exit).detach();
    send_json(res, 200, nlohmann::ordered_json{{"status", "shutting down"}});
  });
  register_highlight_routes(svr);
  register_speech_model_routes(svr);
  std::error_code ec;
  if (fs::is_directory(frontend_dist, ec)) {
    svr.Get(R"(/(.*))", [root = frontend_dist](const Request& req, Response& res) {
      serve_static(req, res, root, req.matches[1].str(), StaticMode::INDEX_PAGES);
    });
  }
}

}  // namespace

void on_startup() {
  init_db();
  // Before the worker starts and before anything is served, so no writer can be mid-file.
  size_t removed = remove_partial_files(settings.upload_dir) + remove_partial_files(settings.output_dir);
  std::error_code ec;
  for (fs::directory_iterator it(settings.work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) removed += remove_partial_files(it->path());
  }
  if (removed > 0)
    _log_line("INFO:     Removed " + std::to_string(removed) +
              " unfinished file(s) left by an earlier run that ended mid-write");
  if (const size_t resumed = resume_interrupted_work(); resumed > 0)
    _log_line("INFO:     Queued again " + std::to_string(resumed) +
              " task(s) an earlier run left unfinished");
  start_worker();
}

HttpApp::HttpApp(fs::path frontend_dist)
    : server_(std::make_unique<Server>()), frontend_dist_(std::move(frontend_dist)) {
  Server& svr = *server_;
  _set_transport(svr);
  svr.set_pre_routing_handler([this](const Request& req, Response& res) {
    return _apply_site_rules(req, res, site_rules());
  });
  svr.set_post_routing_handler([this](const Request& req, Response& res) {
    for (const auto& [name, value] : answer_headers(req.get_header_value("Origin"), site_rules()))
      res.set_header(name, value);
  });
  // Without this the library answers 500 and copies the exception's text into a header.
  svr.set_exception_handler(answer_exception);
  // Errors that no handler described (unknown path, bad request line, 416) still answer JSON.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_) return HandlerResponse::Unhandled;
    send_detail(res, res.status, _reason(res.status));
    return HandlerResponse::Handled;
  }));
  _register_routes(svr, frontend_dist_);
}

HttpApp::~HttpApp() { stop(); }

SiteRules HttpApp::site_rules() const { return {port_, settings.frontend_origin}; }

httplib::Server& HttpApp::server() { return *server_; }

void HttpApp::enable_access_log() {
  server_->set_logger([](const Request& req, const Response& res) {
    const std::string line = "INFO:     " + req.remote_addr + ":" +
                             std::to_string(req.remote_port) + " - \"" +
                             log_escape(req.method + " " + req.target + " " + req.version) +
                             "\" " + std::to_string(res.status) + " " + _reason(res.status) + "\n";
    _access_log().add(line);
  });
}

int HttpApp::bind(int port) {
  errno = 0;
  const int bound = port == 0 ? server_->bind_to_any_port(LISTEN_HOST)
                              : (server_->bind_to_port(LISTEN_HOST, port) ? port : -1);
  if (bound <= 0) {
    const int err = errno;
    throw std::runtime_error(std::string("cannot listen on ") + LISTEN_HOST + ":" +
                             std::to_string(port) + ": " +
                             (err ? std::strerror(err) : "the address cannot be bound"));
  }
  net::lengthen_listen_queue(static_cast<net::Socket>(server_->listening_socket()));
  port_ = bound;
  return bound;
}

void HttpApp::startup() {
  if (started_) return;
  on_startup();
  started_ = true;
}

void HttpApp::serve() {
  startup();
  if (!server_->listen_after_bind() && port_ == 0)
    throw std::runtime_error("serve() needs bind() first");
}

void HttpApp::stop() {
  if (server_->is_running()) server_->stop();
}

}  // namespace tarnwick
