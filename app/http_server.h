// The HTTP server under the application: cpp-httplib's routing and answers, with each
// connection read and framed here, because the library (0.11) trusts its clients too much.
//
// What this layer adds, per connection:
//  - Time limits: nothing sent for IDLE_TIMEOUT (between requests or before the first) ends
//    the connection, and a request's head must be complete within HEAD_TIMEOUT of its first
//    byte. When every server thread is taken and connections wait for one, idle connections
//    are closed at once and slow heads after a second.
//  - Size limits, checked before a byte of the body is read: the head at most MAX_HEAD_BYTES
//    (431), the body of POST /v1/highlights at most MAX_HIGHLIGHT_BODY_BYTES and any other body
//    at most MAX_BODY_BYTES (413). Uploads (POST /api/uploads) are streamed to their handler,
//    which applies max_upload_size_gb; the connection ends after an upload's answer, since a
//    handler that refuses one leaves the rest of its body unread.
//  - Framing: a Transfer-Encoding other than exactly "chunked" (501 for codings we do not know
//    or do not decode, 400 when chunked is not the single, final one), both Transfer-Encoding
//    and Content-Length (400), a Content-Length that is not a plain number or differs between
//    copies (400), and a body that ends early (400) are answered at once, and the connection
//    is closed after them.
//  - Every body is read as that request's body, whatever the method, and requests sent
//    back to back on one connection (pipelined) are answered one by one, in order.
//  - The client's Range header reaches handlers as RANGE_HEADER; the library never applies
//    ranges itself (see serve_static).
// Refusals made here still go through the library, so they are logged and carry the
// application's headers: the pre-routing handler must answer refusal_of(req) first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <httplib.h>

namespace tarnwick {

inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr size_t MAX_BODY_BYTES = 1024 * 1024;
// A ten-hour transcript is about 100,000 words and 10,000 segments, some 8 MB as JSON even
// with every character escaped; this leaves room for that and for the loudness spikes.
inline constexpr size_t MAX_HIGHLIGHT_BODY_BYTES = 32 * 1024 * 1024;
inline constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto HEAD_TIMEOUT = std::chrono::seconds(10);

// The header that carries the client's Range header to handlers.
inline constexpr const char* RANGE_HEADER = "X-Tarnwick-Range";

class GuardedServer : public httplib::Server {
 public:
  // Server threads: `min_threads` stay, more are started while every thread is taken, up to
  // `max_threads`.
  GuardedServer(size_t min_threads, size_t max_threads);

  // The status and message of a request this layer refused, which the pre-routing handler
  // answers with; nothing for a request that may go on.
  static std::optional<std::pair<int, std::string>> refusal_of(const httplib::Request& req);

  // Server threads now running (for tests and diagnostics).
  size_t thread_count() const;

  class Pool;  // the server threads (in the .cpp)

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<Pool*> pool_{nullptr};
};

}  // namespace tarnwick
