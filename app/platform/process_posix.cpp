#include "app/platform/process.h"

// How a child is started and collected:
//  (1) The child sees exactly fds 0 (/dev/null), 1 and 2 (our pipes). ffmpeg reads commands
//      from its standard input: a 'q' typed in the terminal the server was started from stopped
//      it with exit status 0 and a truncated file, and a job-control shell stopped the whole
//      program when a child touched the terminal in the background. Everything else is closed by
//      close_range(3, ...): the HTTP library's accepted sockets are not close-on-exec, and a socket
//      kept open by ffmpeg would hold a client's connection open for the length of a render.
//  (2) Signal dispositions and mask are reset to defaults (the server ignores SIGPIPE and a
//      tool should not inherit that), and the child is killed when our process ends, however
//      it ends (the Shut down button, a crash, a kill): ffmpeg ignores SIGPIPE itself, so an
//      orphan would otherwise go on encoding for minutes after the program has stopped. That
//      needs prctl(PR_SET_PDEATHSIG) in the child, which posix_spawn cannot do: the child is
//      made with fork() and makes only async-signal-safe calls before execve(). That signal
//      fires when the *thread* that forked ends, not the process, so every fork happens on one
//      thread that lives as long as the process (ForkThread); callers on any thread wait for it.
//  (3) Both pipes are drained with poll() until both reach end-of-file; only then is the child
//      reaped. On every way out, also by exception, the read ends are closed first (so a child
//      blocked on a full pipe gets EPIPE) and the child is reaped: no zombies, no hangs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/utils/cancellation.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

std::system_error _os_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// A pipe whose ends are close-on-exec and numbered 3 or above, so that putting the write end on
// the child's fd 1 or 2 can never clobber the other pipe even when our own 0-2 are closed.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) throw _os_error(errno, "cannot create a pipe");
    read_fd = _above_stdio(fd[0]);
    write_fd = _above_stdio(fd[1]);
    if (read_fd < 0 || write_fd < 0) {
      const int e = errno;
      close_both();
      throw _os_error(e, "cannot create a pipe");
    }
  }
  ~Pipe() { close_both(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void close_both() {
    close_fd(read_fd);
    close_fd(write_fd);
  }
  static int _above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
  }
};

// Where execvp would find `program`: the name itself when it has a slash, else the first
// executable regular file of that name along PATH. Done before fork(), because a child of a
// threaded process may only make async-signal-safe calls. Throws like a failed exec would.
std::string _resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  const std::string path = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  throw _os_error(err, "cannot start " + program);
}

// In the child: hands errno to the parent through `status_fd` and exits.
[[noreturn]] void _report_failure(int status_fd) {
  const int err = errno;
  while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of fork(): async-signal-safe calls only. Reports a failure to start through
// `status_fd` (close-on-exec, so a successful exec reports nothing) and exits with 127.
[[noreturn]] void _exec_child(const char* file, char* const argv[], char* const envp[], int out_fd,
                              int err_fd, int status_fd, pid_t parent, const char* dir) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for numbers that are not signals
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _report_failure(status_fd);
  // Our process may have ended before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  if (dir && ::chdir(dir) != 0) _report_failure(status_fd);
  if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) _report_failure(status_fd);
  const int null_fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: it stays across exec
  if (null_fd < 0) _report_failure(status_fd);
  if (null_fd != STDIN_FILENO) {
    if (::dup2(null_fd, STDIN_FILENO) < 0) _report_failure(status_fd);
    ::close(null_fd);
  }
  // Everything from 3 up goes, except the status pipe, which exec itself closes.
  if (status_fd > 3) ::close_range(3, static_cast<unsigned>(status_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, envp);
  _report_failure(status_fd);
}

// The thread every child is forked from; it never ends. A process forked from ours (a test's
// child, say) has none of our threads, so it gets a new one on first use.
class ForkThread {
 public:
  static ForkThread& get() {
    static std::once_flag registered;
    // The lock is held across every fork, so a child never inherits it taken.
    std::call_once(registered, [] {
      ::pthread_atfork([] { creating_.lock(); }, [] { creating_.unlock(); },
                       [] {
                         current_ = nullptr;
                         creating_.unlock();
                       });
    });
    std::lock_guard lock(creating_);
    if (!current_) current_ = new ForkThread;  // never destroyed: its thread runs on
    return *current_;
  }

  // Runs `fork_child` on the thread and returns what it returned; `err` is errno after it.
  pid_t call(const std::function<pid_t()>& fork_child, int& err) {
    std::lock_guard one_at_a_time(calls_);
    std::unique_lock lock(mutex_);
    job_ = &fork_child;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    err = err_;
    return pid_;
  }

 private:
  ForkThread() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ != nullptr; });
      pid_ = (*job_)();
      err_ = errno;
      job_ = nullptr;
      done_ = true;
      changed_.notify_all();
    }
  }

  static inline ForkThread* current_ = nullptr;  // guarded by creating_ (reset in a fork's child)
  static inline std::mutex creating_;
  std::mutex calls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<pid_t()>* job_ = nullptr;  // guarded by mutex_, as are the three below
  bool done_ = false;
  pid_t pid_ = -1;
  int err_ = 0;
};

// A started child and the read ends of its output pipes. The destructor covers the exceptional
// paths: it closes the pipes first, then waits, so it cannot hang on a child blocked writing.
class Child {
 public:
  Child(pid_t pid, Pipe& out, Pipe& err) : pid_(pid), out_(out), err_(err) {
    if (cancellation_) cancellation_->watch_child(pid);
  }
  ~Child() {
    Pipe::close_fd(out_.read_fd);
    Pipe::close_fd(err_.read_fd);
    if (pid_ > 0) wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int wait() {
    if (cancellation_) {
      // Wait for the exit without reaping, so the id cannot be reused while a cancel may still
      // kill it.
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      cancellation_->clear_child();
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  Pipe& out_;
  Pipe& err_;
  Cancellation* cancellation_ = current_cancellation();
};

// Reads both pipes until both are at end-of-file. With `on_output`, standard output goes to it
// as it arrives instead of into `out_text`.
void _drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text,
            const ChildOutput* on_output) {
  std::array<pollfd, 2> fds{{{out.read_fd, POLLIN, 0}, {err.read_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out_text, &err_text};
  int open_count = 2;
  std::array<char, 65536> buf;
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw _os_error(errno, "cannot read a child's output");
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        if (i == 0 && on_output)
          (*on_output)(buf.data(), size_t(n));
        else
          sinks[i]->append(buf.data(), size_t(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // the Pipe closes it
        --open_count;
      } else if (errno != EINTR) {
        throw _os_error(errno, "cannot read a child's output");
      }
    }
  }
}

}  // namespace

void kill_child(ChildId id) { ::kill(static_cast<pid_t>(id), SIGKILL); }

ChildEnd run_child(const std::vector<std::string>& cmd, const std::vector<std::string>& extra_env,
                   std::string& out_text, std::string& err_text, const ChildOutput* on_output,
                   const std::filesystem::path& working_dir) {
  assert(!cmd.empty());
  std::vector<char*> envp;
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) {
    // entries we set ourselves replace the inherited ones of the same name
    const char* eq = std::strchr(*e, '=');
    const size_t n = eq ? size_t(eq - *e) + 1 : std::strlen(*e);
    bool overridden = false;
    for (const auto& x : extra_env) overridden |= x.compare(0, n, *e, n) == 0;
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::string file = _resolve_program(cmd[0]);
  // The child changes folder before exec: a relative name must still mean ours.
  if (!working_dir.empty() && file.front() != '/') file = std::filesystem::absolute(file).string();
  const char* dir = working_dir.empty() ? nullptr : working_dir.c_str();
  Pipe out, err, exec_report;
  const pid_t parent = ::getpid();
  int fork_errno = 0;
  const pid_t pid = ForkThread::get().call(
      [&]() -> pid_t {
        // All signals blocked across fork(), so that none of our handlers can run in the child
        // before it has reset them.
        sigset_t all, old_mask;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_mask);
        const pid_t child = ::fork();
        if (child == 0)
          _exec_child(file.c_str(), argv.data(), envp.data(), out.write_fd, err.write_fd,
                      exec_report.write_fd, parent, dir);
        const int saved = errno;
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        errno = saved;
        return child;
      },
      fork_errno);
  if (pid < 0) throw _os_error(fork_errno, "cannot start " + cmd[0]);
  Child child(pid, out, err);  // reaps the child on every way out, a failed exec included
  Pipe::close_fd(exec_report.write_fd);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_report.read_fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got > 0) throw _os_error(exec_errno, "cannot start " + cmd[0]);
  Pipe::close_fd(out.write_fd);
  Pipe::close_fd(err.write_fd);
  // Room for a few frames, so a tool producing them keeps working while the last is used.
  if (on_output) (void)fcntl(out.read_fd, F_SETPIPE_SZ, 1 << 20);

  _drain(out, err, out_text, err_text, on_output);
  const int status = child.wait();
  if (WIFEXITED(status)) return {ChildEnd::How::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ChildEnd::How::Signalled, WTERMSIG(status)};
  return {ChildEnd::How::Other, status};
}

}  // namespace tarnwick::platform
