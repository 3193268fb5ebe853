// The launcher: prepares the process, sends all output to server.log and serves the HTTP
// application on 127.0.0.1:8000 until asked to shut down. Takes no arguments.
//
// Order matters: settings are loaded before the log exists (a bad setting can only be told on
// the console), and the log is in place before anything else may print, so that messages of
// the server, the worker, child processes and crashes all end up in server.log.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "app/config.h"
#include "app/http_app.h"
#include "speech/whisper.h"

namespace {

namespace fs = std::filesystem;

// A fatal signal leaves one line and a raw backtrace in the log, then ends the process the
// way the signal would have. Only async-signal-safe calls here.
void _on_fatal_signal(int sig) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "Fatal signal %d (%s)\n", sig, strsignal(sig));
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void _install_fatal_signal_log() {
  void* frames[1];
  backtrace(frames, 1);  // loads libgcc now, not inside the handler
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, _on_fatal_signal);
}

// Opens <app_data_dir>/server.log for appending and makes it standard output and standard error
// at the descriptor level, so child processes inherit it too. Both streams are flushed at every
// line end, so nothing written before a crash is lost.
void _redirect_output_to_log() {
  const fs::path log = tarnwick::locations().app_data_dir / "server.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log.string() + ": " + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0)
    throw std::runtime_error("cannot redirect output to " + log.string() + ": " +
                             std::strerror(errno));
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace

int main(int, char** argv) {
  // 0. The speech engine's threads are to wait briefly, then sleep: set where libgomp reads it,
  //    in the environment it loads with, by running the launcher again once.
  tarnwick::speech::use_short_spin_waits(argv);

  // 1. Tolerate a second OpenMP runtime in the process (speech libraries may each bring one).
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", /*overwrite=*/0);

  // 2. In development mode everything is relative to the back end's root.
  std::error_code ec;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || !fs::exists(exe_dir / tarnwick::PACKAGED_MARKER)) {
    if (::chdir(TARNWICK_SOURCE_DIR) != 0) {
      std::fprintf(stderr, "tarnwick: cannot change to %s: %s\n", TARNWICK_SOURCE_DIR,
                   std::strerror(errno));
      return 1;
    }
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
    _redirect_output_to_log();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 1;
  }
  _install_fatal_signal_log();

  // 5. and 6. Build the application and serve until shut down.
  try {
    tarnwick::HttpApp app;
    app.enable_access_log();
    const int port = app.bind(tarnwick::LISTEN_PORT);
    std::printf("INFO:     Started server process [%d]\n", static_cast<int>(::getpid()));
    std::printf("INFO:     Waiting for application startup.\n");
    app.startup();
    std::printf("INFO:     Application startup complete.\n");
    std::printf("INFO:     %s %s running on http://%s:%d\n", tarnwick::APP_TITLE,
                tarnwick::APP_VERSION, tarnwick::LISTEN_HOST, port);
    app.serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR:    %s\nERROR:    Application startup failed. Exiting.\n",
                 e.what());
    return 1;
  }
  return 0;
}
