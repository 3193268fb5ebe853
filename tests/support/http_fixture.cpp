/*
 * Runs the application for tests, either on a thread of this process or as a spawned child, and
 * supplies raw socket helpers for requests a client library would alter. Both ways poll
 * /api/health before handing control to the test. For the child, wait_exit is the centre: running,
 * shutdown, kill and kill_now all go through it, and it reaps the process, stores the exit code
 * and gives up the port lock. A new start() is accepted only after that has happened.
 */
#include "support/http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/config.h"

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

httplib::Client _client(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  c.set_write_timeout(10, 0);
  return c;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
std::string _read_if_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? read_file(p) : std::string();
}

}  // namespace

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(err));
  }
  return fd;
}

std::string send_raw(int port, const std::string& request, std::chrono::milliseconds quiet,
                     size_t pause_before) {
  const int fd = connect_loopback(port);
  auto send_all = [fd](const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early; what it sent is still read below
      sent += static_cast<size_t>(n);
    }
  };
  // The default npos is never below the size, so the request then goes out in one piece.
  if (pause_before < request.size()) {
    send_all(request.substr(0, pause_before));
    std::this_thread::sleep_for(200ms);
    send_all(request.substr(pause_before));
  } else {
    send_all(request);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The quiet period starts afresh after each chunk, so a slow but steady answer is read to its
    // end. A time-out (0) and an error (negative) both finish the reading.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int raw_status(const std::string& raw) {
  // "HTTP/1.1 404" is exactly 12 characters: nine up to and including the space, then the three
  // digits from offset 9.
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

// --- LiveServer ---------------------------------------------------------------------------------

LiveServer::LiveServer(const fs::path& root, std::optional<fs::path> frontend_dist) {
  use_scratch_settings(root);
  app_ = std::make_unique<HttpApp>(frontend_dist.value_or(root / "frontend_dist"));
  // Port 0 lets the system choose a free port. It is known before the serving thread starts, so
  // base_url() is already right below.
  port_ = app_->bind(0);
  app_->startup();  // in this thread, so that a failure reaches the test as an exception
  thread_ = std::thread([this] { app_->serve(); });
  settings.highlight_service_url = base_url();
  for (int i = 0; i < 500; ++i) {
    if (auto res = client().Get("/api/health"); res && res->status == 200) return;
    std::this_thread::sleep_for(10ms);
  }
  // The destructor does not run when a constructor throws, and destroying a joinable std::thread
  // ends the program, so the thread is stopped and joined here.
  app_->stop();
  thread_.join();
  throw std::runtime_error("the test server on port " + std::to_string(port_) + " never answered");
}

LiveServer::~LiveServer() {
  // A job still running would outlive this test's settings and scratch folder (and, after the
  // last test, the objects the process's exit destroys); it may still ask this server.
  wait_until_idle();
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LiveServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Client LiveServer::client() const { return _client("127.0.0.1", port_); }

// --- PackagedTarnwick ---------------------------------------------------------------------------

PackagedTarnwick::PackagedTarnwick() {
  fs::create_directories(bundle_dir());
  fs::create_directories(root() / "localappdata");
  fs::copy_file(fs::path(TARNWICK_BINARY_DIR) / "tarnwick", bundle_dir() / "tarnwick");
  write_file(bundle_dir() / PACKAGED_MARKER, "");
}

// The lock is released separately because lock_port() may have taken it without any process being
// started.
PackagedTarnwick::~PackagedTarnwick() {
  kill();
  release_port_lock();
}

void PackagedTarnwick::release_port_lock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing drops the flock
  lock_fd_ = -1;
}

void PackagedTarnwick::lock_port() {
  // Taking it twice would hang: flock treats a second open of the same file as another owner, even
  // within one process.
  if (lock_fd_ >= 0) return;
  const fs::path lock = fs::temp_directory_path() / "tarnwick-test-port-8000.lock";
  // Close-on-exec matters because a child's inherited descriptor would keep the lock held after
  // this one is closed.
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    const std::string why = std::strerror(errno);
    release_port_lock();
    throw std::runtime_error("cannot lock " + lock.string() + ": " + why);
  }
}

void PackagedTarnwick::start(const std::vector<std::string>& extra_env, bool wait_until_ready,
                             std::chrono::seconds timeout) {
  if (running()) throw std::logic_error("PackagedTarnwick::start called while it runs");
  // Forgets the previous run; otherwise running() would keep answering from the old exit code.
  pid_ = -1;
  exit_code_.reset();
  lock_port();

  std::vector<std::string> ours = {"LOCALAPPDATA=" + (root() / "localappdata").string()};
  ours.insert(ours.end(), extra_env.begin(), extra_env.end());
  // Ours replace the inherited entries of the same name (the first of a name is the one seen).
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so "PATH=" does not match "PATHEXT=...". An entry without "=" yields
    // an empty name (npos + 1 is 0), which matches and is dropped.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : ours) replaced |= o.rfind(name, 0) == 0;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change until the spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string exe = (bundle_dir() / "tarnwick").string();
  const size_t log_before = server_log().size();  // a restart finds the earlier run's lines
  const std::string console = (root() / "console.log").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: standard output must be opened before standard
  // error is duplicated from it. Appending keeps the output of earlier runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (stdin_fd_ >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd_, STDIN_FILENO);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence strerror(rc). With no child for wait_exit
  // to reap, the lock is released here.
  if (rc != 0) {
    pid_ = -1;
    release_port_lock();
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  if (!wait_until_ready) return;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // When running() turns false here it has just reaped the child through wait_exit, so
    // exit_code_ holds a value.
    if (!running())
      throw std::runtime_error("tarnwick ended with code " + std::to_string(*exit_code_) +
                               " while starting\nconsole:\n" + console_log() + "\nserver.log:\n" +
                               server_log());
    // The log line proves the answer below comes from this process, not another on port 8000.
    if (server_log().find("Application startup complete.", log_before) != std::string::npos) {
      if (auto res = client().Get("/api/health"); res && res->status == 200) return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill();
  throw std::runtime_error("tarnwick did not answer within the time-out\nconsole:\n" +
                           console_log() + "\nserver.log:\n" + server_log());
}

bool PackagedTarnwick::running() {
  if (pid_ <= 0 || exit_code_) return false;
  return !wait_exit(0ms).has_value();
}

std::optional<int> PackagedTarnwick::wait_exit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so its result is remembered and later calls return
  // it at once.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the call from blocking, so the deadline can be honoured; a timeout of 0 ms
    // still makes one check.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGTERM (15) is reported as 143, one ended by SIGKILL (9) as 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Released only now that the process is gone, so the next holder of the lock does not meet
      // it on the port.
      release_port_lock();
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int PackagedTarnwick::shutdown() {
  auto res = client().Post("/api/shutdown");
  if (!res || res->status != 200)
    throw std::runtime_error("POST /api/shutdown failed: " +
                             (res ? std::to_string(res->status) : httplib::to_string(res.error())));
  auto code = wait_exit(10s);
  if (!code) throw std::runtime_error("tarnwick still runs 10 s after /api/shutdown");
  return *code;
}

void PackagedTarnwick::kill() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    ::kill(pid_, SIGKILL);
    // Even a killed child has to be reaped, which also records its code and frees the lock.
    wait_exit(10s);
  }
}

void PackagedTarnwick::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // Without this wait the child would still count as running and start() would refuse to run it
  // again.
  wait_exit(10s);
}

httplib::Client PackagedTarnwick::client() const { return _client("127.0.0.1", PACKAGED_PORT); }

std::string PackagedTarnwick::server_log() const { return _read_if_present(data_dir() / "server.log"); }

std::string PackagedTarnwick::console_log() const { return _read_if_present(root() / "console.log"); }

}  // namespace tarnwick::test
