// The HTTP server under the application: cpp-httplib's routing and answers, with each
// connection read and framed here, because the library (0.11) trusts its clients too much.
// What a request's bytes mean is decided by app/http/request_framing (pure, tested from a
// table and fuzzed); this layer moves the bytes and keeps time. The library is handed only
// the request line and the body as decided; the headers it sees are the ones parsed there.
//
// What this layer adds, per connection:
//  - Time limits: nothing sent for IDLE_TIMEOUT (between requests or before the first) ends
//    the connection, and a request's head must be complete within HEAD_TIMEOUT of its first
//    byte. A body being read and an answer being sent must move at least the minimum rate
//    (MIN_TRANSFER_RATE over each RATE_WINDOW), or the connection is closed.
//  - Yielding: when every server thread is taken and connections wait for one, idle
//    connections are closed at once, and slow heads, bodies and answers (waiting more than
//    BUSY_GRACE for the client) give their thread up.
//  - Size limits, checked before a byte of the body is read: the head at most MAX_HEAD_BYTES
//    (413, as every size refusal here) and the body at most what the application's body
//    policy says (413). A streamed body goes to its handler as it arrives, and the connection
//    ends after that answer, since a handler that refuses one leaves the rest unread.
//  - Large bodies (above the policy's exclusive_above) are read and handled one at a time, and
//    the memory they took is given back to the system afterwards.
//  - Framing refusals (see request_framing.h) and a body that ends early (400) are answered
//    at once, and the connection is closed after them.
//  - Every body is read as that request's body, whatever the method, and requests sent
//    back to back on one connection (pipelined) are answered one by one, in order.
//  - The client's Range header reaches handlers as RANGE_HEADER; the library never applies
//    ranges itself (see serve_static).
//  - A server thread that cannot be started (a task limit) costs that one connection a 503;
//    the server keeps serving with the threads it has.
// Refusals made here still go through the library, so they are logged and carry the
// application's headers: the pre-routing handler must answer refusal_of(req) first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/http/request_framing.h"

namespace tarnwick {

inline constexpr size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto HEAD_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto BUSY_GRACE = std::chrono::seconds(1);
inline constexpr uint64_t MIN_TRANSFER_RATE = 1024;  // bytes per second
inline constexpr auto RATE_WINDOW = std::chrono::seconds(10);

// The header that carries the client's Range header to handlers.
inline constexpr const char* RANGE_HEADER = "X-Tarnwick-Range";

class GuardedServer : public httplib::Server {
 public:
  // Server threads: `min_threads` stay, more are started while every thread is taken, up to
  // `max_threads`.
  GuardedServer(size_t min_threads, size_t max_threads);
  ~GuardedServer() override;

  // What to do with the body of a request to `method` `path` (path without the query). By
  // default every body is read whole, at most MAX_BODY_BYTES.
  using BodyPolicyFn = std::function<BodyPolicy(std::string_view method, std::string_view path)>;
  void set_body_policy(BodyPolicyFn policy);

  // The slowest a body or answer may move: at least `bytes_per_window` in every `window`.
  void set_min_transfer(uint64_t bytes_per_window, std::chrono::milliseconds window);

  // The status and message of a request this layer refused, which the pre-routing handler
  // answers with; nothing for a request that may go on.
  static std::optional<Refusal> refusal_of(const httplib::Request& req);

  // Server threads now running (for tests and diagnostics).
  size_t thread_count() const;

  class Pool;  // the server threads (in the .cpp)
  class Gate;  // admission of large bodies (in the .cpp)

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<Pool*> pool_{nullptr};
  BodyPolicyFn body_policy_;
  uint64_t min_window_bytes_ = MIN_TRANSFER_RATE * RATE_WINDOW.count();
  std::chrono::milliseconds rate_window_ = RATE_WINDOW;
  std::unique_ptr<Gate> gate_;
};

}  // namespace tarnwick
