/*
 * Runs a command as a child process, gathers its two output streams and turns an unsuccessful exit
 * into FFmpegError. run builds the environment and argument arrays, spawns the child with both
 * outputs on pipes, drains them until both end, then reaps it. get_duration_seconds relies on
 * probe, which relies on run, so start and exit failures surface through both. The extra
 * environment is state shared between threads, guarded by _env_mutex.
 */
#include "app/utils/ffmpeg_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/config.h"

extern char** environ;

namespace tarnwick {

namespace {

constexpr size_t STDERR_TAIL_CHARS = 4000;

std::mutex _env_mutex;
std::vector<std::string> _extra_env;

// Owns a pipe's two ends; closes what is still open.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps a child spawned by another thread from inheriting a write end, which
    // would hold back end-of-file here.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    // Marks the end as closed, so the destructor does not close a descriptor number that may since
    // have been reused.
    fd[i] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Ties the spawn actions to a scope, so they are destroyed also when run throws.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

std::string _join(const std::vector<std::string>& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    out += cmd[i];
  }
  return out;
}

}  // namespace

void set_child_environment(std::vector<std::string> extra) {
  std::lock_guard lock(_env_mutex);
  _extra_env = std::move(extra);
}

std::string run(const std::vector<std::string>& cmd) {
  if (cmd.empty()) throw std::invalid_argument("run: empty command");

  // A private copy: envp points into these strings, which must stay put until the spawn even if
  // another thread replaces the list.
  std::vector<std::string> env_store;
  {
    std::lock_guard lock(_env_mutex);
    env_store = _extra_env;
  }
  std::vector<char*> envp;
  for (const auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) {
    // entries we set ourselves replace the inherited ones of the same name
    const char* eq = std::strchr(*e, '=');
    // The length includes the '=', so only whole names match: inherited HOME=/a gives 5 and is
    // replaced by HOME=/b, not by HOMEDIR=/b.
    const size_t n = eq ? size_t(eq - *e) + 1 : std::strlen(*e);
    bool overridden = false;
    for (const auto& x : env_store) overridden |= x.compare(0, n, *e, n) == 0;
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Pipe out, err;
  SpawnActions actions;
  // Actions run in the order added: the pipes must become descriptors 1 and 2 before everything
  // from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions.a, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, err.fd[1], STDERR_FILENO);
  // The HTTP library's accepted sockets are not close-on-exec; none of them may reach a child.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cmd[0].c_str(), &actions.a, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so rc is used rather than errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + cmd[0]);
  // The parent must drop its write ends, or the reads below would never see end-of-file and the
  // loop would not finish.
  out.close_end(1);
  err.close_end(1);

  std::string stdout_text, stderr_text;
  std::array<pollfd, 2> fds{{{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&stdout_text, &stderr_text};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hang-up or error also leads to a read, as that read is what reports the end of the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream stays in the array while the other
        // is still read.
        fds[i].fd = -1;  // the Pipe destructor closes it
        --open_count;
      }
    }
  }

  int status = 0;
  // Waiting comes after draining: a child blocked on a full pipe could not exit, and both sides
  // would wait forever.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string code;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return stdout_text;
  if (WIFEXITED(status))
    code = std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    code = "killed by signal " + std::to_string(WTERMSIG(status));
  else
    code = "unknown status";
  const std::string tail = stderr_text.size() > STDERR_TAIL_CHARS
                               ? stderr_text.substr(stderr_text.size() - STDERR_TAIL_CHARS)
                               : stderr_text;
  throw FFmpegError("Command failed (" + code + "): " + _join(cmd) + "\n" + tail);
}

nlohmann::json probe(const std::filesystem::path& path) {
  const std::string text = run({settings.ffprobe_path, "-v", "error", "-print_format", "json",
                                "-show_format", "-show_streams", path.string()});
  return nlohmann::json::parse(text);
}

double get_duration_seconds(const std::filesystem::path& path) {
  const nlohmann::json doc = probe(path);
  const auto fmt = doc.find("format");
  if (fmt == doc.end() || !fmt->is_object() || !fmt->contains("duration"))
    throw std::runtime_error("ffprobe reported no duration for " + path.string());
  const auto& d = (*fmt)["duration"];
  try {
    if (d.is_number()) return d.get<double>();
    if (d.is_string()) {
      size_t used = 0;
      const std::string s = d.get<std::string>();
      const double v = std::stod(s, &used);
      // The whole string must be a number: "12.5" uses 4 of 4 characters and passes, "12.5s" uses
      // 4 of 5 and falls through to the throw below, as does "N/A", where stod throws.
      if (used == s.size()) return v;
    }
  } catch (const std::exception&) {
  }
  throw std::runtime_error("ffprobe reported a duration that is not a number for " +
                           path.string() + ": " + d.dump());
}

std::string ffmpeg_escape_path(const std::filesystem::path& path) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist yet; if resolving fails,
  // the plain absolute path is used.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) p = std::filesystem::absolute(path);
  std::string out;
  for (char c : p.string()) {
    if (c == '\\')
      out += '/';
    else if (c == ':')
      out += "\\:";
    else
      out += c;
  }
  return out;
}

}  // namespace tarnwick
