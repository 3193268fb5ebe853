/*
 * Gives the launcher its Linux services through system calls and /proc. Output redirection works
 * on descriptors 1 and 2 themselves, so once send_output_to has run, the fatal-signal handler and
 * the browser warnings also land in the log; before that they go to the inherited standard error.
 * Failures to change folder or redirect throw, while an unknown program folder or a browser that
 * does not start is told by the return value.
 */
#include "app/platform/desktop.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// Only async-signal-safe calls here.
void _on_fatal_signal(int sig) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "Fatal signal %d (%s)\n", sig, strsignal(sig));
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  void* frames[64];
  // Writes the frames straight to the descriptor; backtrace_symbols would allocate its result,
  // which can hang or crash again when the heap is what broke.
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

fs::path program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

void change_directory(const fs::path& dir) {
  if (::chdir(dir.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot change to " + dir.string());
}

void send_output_to(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log.string());
  // Text still buffered belongs to the old destination; unflushed, it would come out in the log
  // after the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  // The copies made by dup2 do not inherit O_CLOEXEC, so child processes write to the log too,
  // while `fd` itself stays out of them.
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(),
                            "cannot redirect output to " + log.string());
  }
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void log_fatal_faults() {
  void* frames[1];
  backtrace(frames, 1);  // loads libgcc now, not inside the handler
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, _on_fatal_signal);
}

long process_id() { return static_cast<long>(::getpid()); }

bool open_in_browser(const std::string& url) {
  // xdg-open hands the address to the desktop's browser; it may wait for that browser, so it
  // is reaped on a thread of its own rather than waited for here.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error number rather than setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "WARNING:  cannot open %s in a browser: xdg-open: %s\n", url.c_str(),
                 std::strerror(rc));
    return false;
  }
  // The thread outlives this call, so it holds its own copy of `url`. A failure of xdg-open after
  // its start is only logged here; the caller has already been told true.
  std::thread([pid, url] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "WARNING:  cannot open %s in a browser: xdg-open failed (%d)\n",
                   url.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).detach();
  return true;
}

}  // namespace tarnwick::platform
