// The socket calls the HTTP server makes, one file per platform (net_posix.cpp; Winsock's
// WSAPoll and friends go in net_windows.cpp). Sockets are the library's own (accepted by it);
// these functions never take ownership except close_socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif

// A flag that a wait on a socket can watch alongside it: raised, it wakes every such wait
// until lowered. Waits may run on any thread; set() calls must not overlap (the owner holds a
// lock around them).
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Idempotent: raising a raised signal or lowering a lowered one does nothing.
  void set(bool raised);
  bool usable() const;

 private:
  friend struct SignalAccess;
  std::intptr_t handle_[2] = {-1, -1};
  bool raised_ = false;
};

enum class Wait { READY, SIGNALLED, TIMEOUT, FAILED };

// Until `s` has bytes (or its end) to read, `signal` (when given) is raised, or `timeout_ms`
// passes. READY wins when both happen.
Wait wait_readable(Socket s, int timeout_ms, const Signal* signal = nullptr);
// Until `s` can take bytes; FAILED when the peer is gone.
Wait wait_writable(Socket s, int timeout_ms);

// The outcome of one receive or send.
inline constexpr long long AGAIN = -2;  // nothing to read or no room now: wait, then retry
inline constexpr long long FAILED = -1;

// Bytes read (> 0), 0 at the end of the stream, AGAIN or FAILED. Does not wait when nothing
// is there.
long long receive(Socket s, char* buf, size_t n);
// Bytes sent (>= 0), AGAIN when the socket has no room, or FAILED. Never waits, never raises
// SIGPIPE.
long long send_now(Socket s, const char* p, size_t n);

// A listening socket's options: a quick restart over connections still in TIME_WAIT is
// allowed, a second program on the same port is not (no SO_REUSEPORT).
void allow_quick_rebind(Socket s);
// The longest listen queue the system allows (a browser opens several connections at once).
void lengthen_listen_queue(Socket s);

// Ends both directions, then releases the socket.
void close_socket(Socket s);

// The addresses of the two ends, as text and port; port -1 when unknown.
void peer_address(Socket s, std::string& ip, int& port);
void local_address(Socket s, std::string& ip, int& port);

}  // namespace tarnwick::net
