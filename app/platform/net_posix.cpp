/*
 * Waits on sockets, moves bytes through them without blocking, and implements Signal as an
 * eventfd. A caller that gets AGAIN from receive or send_now waits with the matching wait function
 * and tries again. Waits poll the eventfd but do not read it, so a raised Signal keeps waking them
 * until set(false) drains it.
 */
#include "app/platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::net {

struct SignalAccess {
  static int fd(const Signal& s) { return static_cast<int>(s.handle_[0]); }
};

// If eventfd fails the handle is -1: usable() is then false and set() does nothing. Only the first
// slot of handle_ is used here.
Signal::Signal() { handle_[0] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Signal::~Signal() {
  if (handle_[0] >= 0) ::close(static_cast<int>(handle_[0]));
}

bool Signal::usable() const { return handle_[0] >= 0; }

void Signal::set(bool raised) {
  if (handle_[0] < 0 || raised == raised_) return;
  raised_ = raised;
  uint64_t v = 1;
  // An eventfd stays readable until read: one write raises it for every poller.
  if (raised) {
    [[maybe_unused]] auto n = ::write(static_cast<int>(handle_[0]), &v, sizeof v);
  } else {
    // Reading resets the counter to 0, so the descriptor stops being readable.
    [[maybe_unused]] auto n = ::read(static_cast<int>(handle_[0]), &v, sizeof v);
  }
}

Wait wait_readable(Socket s, int timeout_ms, const Signal* signal) {
  // An unusable signal counts as none, leaving the socket and the timeout to end the wait.
  const int sig = signal && signal->usable() ? SignalAccess::fd(*signal) : -1;
  pollfd fds[2] = {{s, POLLIN, 0}, {sig, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, sig >= 0 ? 2 : 1, timeout_ms);
    // An interrupted poll starts again with the full timeout_ms.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::FAILED;
    if (ready == 0) return Wait::TIMEOUT;
    // poll also reports hang-ups and errors here unasked; READY lets the next receive find out
    // which it is.
    if (fds[0].revents) return Wait::READY;
    return Wait::SIGNALLED;
  }
}

Wait wait_writable(Socket s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // Error bits are tested before READY because POLLOUT can be set along with them.
    if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))))
      return Wait::FAILED;
    return ready == 0 ? Wait::TIMEOUT : Wait::READY;
  }
}

long long receive(Socket s, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(s, buf, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? AGAIN : FAILED;
  }
}

long long send_now(Socket s, const char* p, size_t n) {
  for (;;) {
    // The kernel may take fewer than n bytes; the caller sends the rest from p + sent.
    const ssize_t sent = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? AGAIN : FAILED;
  }
}

void allow_quick_rebind(Socket s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// On a socket already listening, a second listen only changes the queue length.
void lengthen_listen_queue(Socket s) { ::listen(s, SOMAXCONN); }

void close_socket(Socket s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

namespace {

// `query` is getpeername or getsockname, which share a signature. If it fails, `ip` keeps its old
// value and `port` is -1; an address neither IPv4 nor IPv6 gives an empty `ip` and -1.
void _address(int (*query)(int, sockaddr*, socklen_t*), int fd, std::string& ip, int& port) {
  port = -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

void peer_address(Socket s, std::string& ip, int& port) { _address(::getpeername, s, ip, port); }
void local_address(Socket s, std::string& ip, int& port) { _address(::getsockname, s, ip, port); }

}  // namespace tarnwick::net
