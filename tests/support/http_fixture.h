// Running the real HTTP application for tests, two ways.
//
// 1. LiveServer: the application inside the test process, on a free port of 127.0.0.1, with
//    scratch settings. Fast; use it for anything that talks HTTP.
//
//      TempDir dir;
//      LiveServer server(dir.path());            // settings now point below dir
//      auto client = server.client();
//      auto res = client.Get("/api/health");     // res->status == 200
//
//    Or derive a test fixture from LiveServerTest, which owns both (members `dir`, `server`).
//
// 2. PackagedTarnwick: the real `tarnwick` executable in packaged mode, as a child process, on
//    port 8000 (the launcher always uses 8000). For end-to-end tests of the whole program:
//    launcher, server.log, exit codes.
//
//      PackagedTarnwick app;                     // scratch bundle and data directories
//      write_file(app.data_dir() / ".env", "censor_profanity=off\n");   // optional set-up
//      app.start();                              // returns once /api/health answers
//      auto res = app.client().Get("/api/jobs");
//      int code = app.shutdown();                // POST /api/shutdown, wait, exit code
//
//    Port 8000 is shared by every test on the machine, so a PackagedTarnwick holds a lock file
//    from start() until the process is gone: such tests run one at a time, even across ctest
//    processes. Something else listening on 8000 (a developer's scripts/run) makes start() fail
//    with the launcher's message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/http_app.h"
#include "app/worker/queue.h"
#include "support/test_support.h"

namespace tarnwick::test {

class LiveServer {
 public:
  // Points `settings` at `root` (use_scratch_settings), builds the application with the front
  // end served from `frontend_dist` (default <root>/frontend_dist; served only if it is a
  // directory now), runs the start-up hook (tables created, worker started) and serves from a
  // background thread. Returns once the server answers. Throws when it cannot start.
  // settings.highlight_service_url is then base_url(), so that, as in the real program, jobs
  // ask this very server's built-in highlight service; assign another URL to test a different one.
  explicit LiveServer(const std::filesystem::path& root,
                      std::optional<std::filesystem::path> frontend_dist = std::nullopt);
  ~LiveServer();  // waits until the worker is idle, then stops the server and joins its thread
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;       // "http://127.0.0.1:<port>"
  httplib::Client client() const;     // a client of base_url with 10 s time-outs
  HttpApp& app() { return *app_; }

 private:
  std::unique_ptr<HttpApp> app_;
  int port_ = 0;
  std::thread thread_;
};

// A test fixture with a scratch directory and a LiveServer in it.
class LiveServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  LiveServer server{dir.path()};
  httplib::Client client() const { return server.client(); }
};

class PackagedTarnwick {
 public:
  // Makes the scratch layout, does not start anything yet:
  //   <root>/bundle/tarnwick             a copy of TARNWICK_BINARY_DIR/tarnwick
  //   <root>/bundle/tarnwick.packaged    the packaged-mode marker
  //   <root>/localappdata/Tarnwick/      the data directory (LOCALAPPDATA=<root>/localappdata)
  // Resources the program needs (frontend_dist/, assets/, ffmpeg/) may be put in bundle_dir().
  PackagedTarnwick();
  ~PackagedTarnwick();  // kills the process if it still runs, then removes the scratch tree
  PackagedTarnwick(const PackagedTarnwick&) = delete;
  PackagedTarnwick& operator=(const PackagedTarnwick&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path bundle_dir() const { return root() / "bundle"; }
  std::filesystem::path data_dir() const { return root() / "localappdata" / "Tarnwick"; }

  // Starts the program with the test's environment plus LOCALAPPDATA and `extra_env`
  // ("NAME=value" entries, which replace the test's own of the same name). Its console output (before server.log exists) goes to
  // <root>/console.log. With `wait_until_ready`, returns once the program has logged its
  // start-up and answers GET /api/health; throws with both logs if it exits or takes more
  // than `timeout` instead.
  // May be called again once the process has ended.
  void start(const std::vector<std::string>& extra_env = {}, bool wait_until_ready = true,
             std::chrono::seconds timeout = std::chrono::seconds(60));

  // The arguments the next start() gives the program (none by default).
  void set_arguments(std::vector<std::string> args) { args_ = std::move(args); }

  // The descriptor the next start() gives the program as its standard input (by default the
  // test's own). The caller keeps it open until then.
  void set_stdin(int fd) { stdin_fd_ = fd; }

  // Takes the tests' lock on port 8000 now (start() takes it otherwise), for a test that wants
  // to occupy the port itself before the program starts.
  void lock_port();

  pid_t pid() const { return pid_; }
  bool running();
  httplib::Client client() const;  // http://127.0.0.1:8000, 10 s time-outs

  // Waits up to `timeout` for the process to end. Returns its exit code, 128 + N for a
  // signal N, or nothing when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // POST /api/shutdown, then waits (up to 10 s) for the process to end; returns the exit code.
  // Throws if the request fails or the process does not end.
  int shutdown();

  // Ends the process (SIGTERM, then SIGKILL after 5 s) if it still runs.
  void kill();
  // SIGKILL at once, as a crash or a power cut would end it; start() may then run it again.
  void kill_now();

  std::string server_log() const;   // data_dir()/server.log, or "" when absent
  std::string console_log() const;  // what the program printed before its log existed

 private:
  void release_port_lock();

  TempDir root_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int lock_fd_ = -1;
  int stdin_fd_ = -1;
  std::vector<std::string> args_;
};

// A TCP connection to 127.0.0.1:`port` (close-on-exec); throws std::runtime_error with the
// reason when it cannot be made.
int connect_loopback(int port);

// Sends `request` byte for byte to 127.0.0.1:`port` (for requests a client library would
// normalise: odd paths, missing Host, a body that looks like a second request) and returns all
// that comes back until the server closes the connection or sends nothing for `quiet`.
// `pause_before`: bytes of `request` from this offset are sent only after 200 ms, the way a
// browser sends a body after its headers.
std::string send_raw(int port, const std::string& request,
                     std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                     size_t pause_before = std::string::npos);

// The status code of the first response in `raw` ("HTTP/1.1 404 ..." -> 404); 0 when none.
int raw_status(const std::string& raw);

// The port every PackagedTarnwick uses.
inline constexpr int PACKAGED_PORT = 8000;

}  // namespace tarnwick::test
