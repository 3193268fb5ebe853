#include "app/platform/net.h"

// Winsock in place of the POSIX calls:
//  (1) WSAPoll waits as poll() does, but only on sockets: the Signal is a connected pair of
//      loopback sockets, raised by a byte sent into it and lowered by reading that byte back,
//      so it stays readable for every wait until lowered, as the eventfd does on Linux.
//  (2) Windows has no MSG_DONTWAIT. The library's sockets are left in blocking mode as it made
//      them: a receive asks WSAPoll first whether anything is there (each connection has one
//      reader), and a send switches the socket to non-blocking for that one call, since a
//      blocking send waits until all of it is buffered.
//  (3) SO_REUSEADDR on Windows would let another program bind our port while we listen on it;
//      SO_EXCLUSIVEADDRUSE forbids that, and a listening socket binds over connections left in
//      TIME_WAIT without any option.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

namespace tarnwick::net {

namespace {

// The library starts Winsock for its own sockets; the Signal's sockets may come first.
void _start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET _loopback_socket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool _same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A connected pair of loopback sockets, or both INVALID_SOCKET. The accepted end is checked to
// be our own connection, not another program's that raced it to the listening port.
void _socket_pair(SOCKET& reader, SOCKET& writer) {
  reader = writer = INVALID_SOCKET;
  SOCKET listener = _loopback_socket();
  if (listener == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET client = INVALID_SOCKET, accepted = INVALID_SOCKET;
  sockaddr_in client_addr{}, peer_addr{};
  int client_len = sizeof client_addr, peer_len = sizeof peer_addr;
  const bool ok =
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(listener, 1) == 0 &&
      (client = _loopback_socket()) != INVALID_SOCKET &&
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len)) != INVALID_SOCKET &&
      ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &client_len) == 0 &&
      _same_address(client_addr, peer_addr);
  ::closesocket(listener);
  if (!ok) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    if (accepted != INVALID_SOCKET) ::closesocket(accepted);
    return;
  }
  // Both stay blocking: a lowering read must wait for the raising byte, which may still be on its
  // way, and one byte always fits in the writer's buffer.
  reader = accepted;
  writer = client;
}

bool _would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

struct SignalAccess {
  static SOCKET reader(const Signal& s) { return static_cast<SOCKET>(s.handle_[0]); }
};

Signal::Signal() {
  _start_winsock();
  SOCKET reader, writer;
  _socket_pair(reader, writer);
  if (reader == INVALID_SOCKET) return;
  handle_[0] = static_cast<std::intptr_t>(reader);
  handle_[1] = static_cast<std::intptr_t>(writer);
}

Signal::~Signal() {
  if (!usable()) return;
  ::closesocket(static_cast<SOCKET>(handle_[0]));
  ::closesocket(static_cast<SOCKET>(handle_[1]));
}

bool Signal::usable() const { return static_cast<SOCKET>(handle_[0]) != INVALID_SOCKET; }

void Signal::set(bool raised) {
  if (!usable() || raised == raised_) return;
  raised_ = raised;
  char byte = 1;
  if (raised)
    ::send(static_cast<SOCKET>(handle_[1]), &byte, 1, 0);
  else
    ::recv(static_cast<SOCKET>(handle_[0]), &byte, 1, 0);
}

Wait wait_readable(Socket s, int timeout_ms, const Signal* signal) {
  const bool watch = signal && signal->usable();
  WSAPOLLFD fds[2] = {{static_cast<SOCKET>(s), POLLRDNORM, 0},
                      {watch ? SignalAccess::reader(*signal) : INVALID_SOCKET, POLLRDNORM, 0}};
  const int ready = ::WSAPoll(fds, watch ? 2 : 1, timeout_ms);
  if (ready == SOCKET_ERROR) return Wait::FAILED;
  if (ready == 0) return Wait::TIMEOUT;
  if (fds[0].revents) return Wait::READY;  // data, the end, or an error a receive will report
  return Wait::SIGNALLED;
}

Wait wait_writable(Socket s, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
  const int ready = ::WSAPoll(&p, 1, timeout_ms);
  if (ready == SOCKET_ERROR || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))))
    return Wait::FAILED;
  return ready == 0 ? Wait::TIMEOUT : Wait::READY;
}

long long receive(Socket s, char* buf, size_t n) {
  switch (wait_readable(s, 0)) {
    case Wait::TIMEOUT: return AGAIN;
    case Wait::READY: break;
    default: return FAILED;
  }
  const int got = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (got >= 0) return got;
  return _would_block() ? AGAIN : FAILED;
}

long long send_now(Socket s, const char* p, size_t n) {
  const auto sock = static_cast<SOCKET>(s);
  u_long mode = 1;
  if (::ioctlsocket(sock, FIONBIO, &mode) != 0) return FAILED;
  const int sent = ::send(sock, p, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  const bool would_block = sent < 0 && _would_block();
  mode = 0;
  ::ioctlsocket(sock, FIONBIO, &mode);
  if (sent >= 0) return sent;
  return would_block ? AGAIN : FAILED;
}

void allow_quick_rebind(Socket s) {
  const BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void lengthen_listen_queue(Socket s) { ::listen(static_cast<SOCKET>(s), SOMAXCONN); }

void close_socket(Socket s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(s));
}

namespace {

void _address(int (*query)(SOCKET, sockaddr*, int*), Socket s, std::string& ip, int& port) {
  port = -1;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (query(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

void peer_address(Socket s, std::string& ip, int& port) { _address(::getpeername, s, ip, port); }
void local_address(Socket s, std::string& ip, int& port) { _address(::getsockname, s, ip, port); }

}  // namespace tarnwick::net
