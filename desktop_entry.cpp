// The launcher: prepares the process, sends all output to server.log and serves the HTTP
// application on 127.0.0.1:8000 until asked to shut down.
//   tarnwick                 serve
//   tarnwick --open-browser  serve, and open the page in the default browser once it answers;
//                            when Tarnwick already runs, only open the page (the Start-menu
//                            entry does this, so a second click shows the running program)
//
// Order matters: settings are loaded before the log exists (a bad setting can only be told on
// the console), and the log is in place before anything else may print, so that messages of
// the server, the worker, child processes and crashes all end up in server.log.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/config.h"
#include "app/http_app.h"
#include "app/platform/desktop.h"
#include "app/platform/environment.h"
#include "speech/whisper.h"

namespace {

namespace fs = std::filesystem;

std::string _page_url(int port) {
  return std::string("http://") + tarnwick::LISTEN_HOST + ":" + std::to_string(port) + "/";
}

// Whether a Tarnwick answers on the port: its health route says so.
bool _already_running(int port) {
  httplib::Client client(tarnwick::LISTEN_HOST, port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto res = client.Get("/api/health");
  if (!res || res->status != 200) return false;
  const auto body = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  return body.is_object() && body.value("status", "") == "ok";
}

}  // namespace

int main(int argc, char** argv) {
  bool open_browser = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--open-browser") {
      open_browser = true;
    } else {
      std::fprintf(stderr, "tarnwick: unknown argument %s (the only one is --open-browser)\n",
                   argv[i]);
      return 2;
    }
  }

  // 0. The speech engine's threads are to wait briefly, then sleep: set where libgomp reads it,
  //    in the environment it loads with, by running the launcher again once.
  tarnwick::speech::use_short_spin_waits(argv);

  // 1. Tolerate a second OpenMP runtime in the process (speech libraries may each bring one).
  tarnwick::platform::set_environment_default("KMP_DUPLICATE_LIB_OK", "TRUE");

  // 2. In development mode everything is relative to the back end's root. Packaged, the
  //    current folder is the bundle's: libraries that take file names in the system's narrow
  //    encoding can then be given the bundled files by plain relative names.
  const fs::path exe_dir = tarnwick::platform::program_dir();
  std::error_code ec;
  const bool packaged = !exe_dir.empty() && fs::exists(exe_dir / tarnwick::PACKAGED_MARKER, ec);
  try {
    tarnwick::platform::change_directory(packaged ? exe_dir : fs::path(TARNWICK_SOURCE_DIR));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 1;
  }

  // 3. Locations and settings. Nothing can reach the log yet.
  try {
    tarnwick::init_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 1;
  }

  // 4. From here on every line goes to server.log.
  try {
    tarnwick::platform::send_output_to(tarnwick::locations().app_data_dir / "server.log");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 1;
  }
  tarnwick::platform::log_fatal_faults();

  // 5. and 6. Build the application and serve until shut down.
  try {
    tarnwick::HttpApp app;
    app.enable_access_log();
    int port = 0;
    try {
      port = app.bind(tarnwick::LISTEN_PORT);
    } catch (const std::exception&) {
      if (open_browser && _already_running(tarnwick::LISTEN_PORT)) {
        std::printf("INFO:     %s already runs on %s; showing it in the browser.\n",
                    tarnwick::APP_TITLE, _page_url(tarnwick::LISTEN_PORT).c_str());
        return tarnwick::platform::open_in_browser(_page_url(tarnwick::LISTEN_PORT)) ? 0 : 1;
      }
      throw;
    }
    std::printf("INFO:     Started server process [%ld]\n", tarnwick::platform::process_id());
    std::printf("INFO:     Waiting for application startup.\n");
    app.startup();
    std::printf("INFO:     Application startup complete.\n");
    std::printf("INFO:     %s %s running on http://%s:%d\n", tarnwick::APP_TITLE,
                tarnwick::APP_VERSION, tarnwick::LISTEN_HOST, port);
    // The socket listens already: the browser's first request waits for serve() below.
    if (open_browser) tarnwick::platform::open_in_browser(_page_url(port));
    app.serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR:    %s\nERROR:    Application startup failed. Exiting.\n",
                 e.what());
    return 1;
  }
  return 0;
}
