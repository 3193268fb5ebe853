#include "app/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// The header that tells the pre-routing handler a request was refused here: "<status> <text>".
constexpr const char* REFUSAL_HEADER = "X-Tarnwick-Refusal";
// Per wait for a body byte or for the client to take answer bytes, as the library's own.
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
// Under saturation, how long a slow head may still take.
constexpr auto BUSY_HEAD_TIMEOUT = std::chrono::seconds(1);
// Idle threads above the minimum end after this long.
constexpr auto THREAD_IDLE_EXIT = std::chrono::seconds(30);
constexpr size_t MAX_CHUNK_LINE = 4096;
// Answer bytes gathered before they are sent (a streamed file goes out in pieces this large).
constexpr size_t WRITE_GATHER_BYTES = 64 * 1024;

std::string _lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view _trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int _millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

// Server threads, started on demand. The library hands it one task per connection, and a
// connection holds its thread until it ends: a fixed pool let a few dozen idle or slow
// connections stop everyone else. Threads are cheap next to that (their stacks are reserved,
// not used), so one more is started whenever a connection would otherwise wait, up to a cap
// that keeps a flood of connections from exhausting the process. At the cap, `busy_fd` is
// readable, and connections that are idle or slow give their thread up (see Connection).
class GuardedServer::Pool : public httplib::TaskQueue {
 public:
  Pool(size_t min_threads, size_t max_threads, std::atomic<Pool*>& owner)
      : min_(std::max<size_t>(1, min_threads)), max_(std::max(min_, max_threads)),
        busy_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(owner) {
    owner_ = this;
  }

  ~Pool() override {
    owner_ = nullptr;
    shutdown();
    if (busy_fd_ >= 0) ::close(busy_fd_);
  }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
      ready_.notify_one();
    } else if (threads_ < max_) {
      ++threads_;
      std::thread(&Pool::work, this).detach();
    } else {
      set_busy(true);
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    set_busy(true);  // connections waiting for a request end now
    ready_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

  int busy_fd() const { return busy_fd_; }

  // True while connections wait for a thread, and once the server stops.
  bool saturated() {
    std::lock_guard lock(mutex_);
    return stopping_ || (!jobs_.empty() && idle_ == 0);
  }

  size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = ready_.wait_for(lock, THREAD_IDLE_EXIT,
                                         [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty() && (stopping_ || (!woken && threads_ > min_))) break;
      if (jobs_.empty()) continue;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      if (jobs_.empty() && !stopping_) set_busy(false);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    // The last touch of the pool: shutdown() may destroy it as soon as the lock is released.
    --threads_;
    gone_.notify_all();
  }

  // Guarded by mutex_.
  void set_busy(bool busy) {
    if (busy_fd_ < 0 || busy == busy_flag_) return;
    busy_flag_ = busy;
    uint64_t v = 1;
    if (busy) {
      [[maybe_unused]] auto n = ::write(busy_fd_, &v, sizeof v);
    } else {
      [[maybe_unused]] auto n = ::read(busy_fd_, &v, sizeof v);
    }
  }

  const size_t min_, max_;
  const int busy_fd_;
  std::atomic<Pool*>& owner_;
  std::mutex mutex_;
  std::condition_variable ready_, gone_;
  std::deque<std::function<void()>> jobs_;  // all guarded by mutex_
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false, busy_flag_ = false;
};

namespace {

// The address `query` (getpeername, getsockname) gives for `fd`, as text and port.
void _address(int (*query)(int, sockaddr*, socklen_t*), int fd, std::string& ip, int& port) {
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

// One client connection: a read buffer over the socket, and timed waits that give up early
// when the pool is saturated.
class Connection {
 public:
  Connection(int fd, GuardedServer::Pool* pool) : fd_(fd), pool_(pool) {}

  int fd() const { return fd_; }
  size_t buffered() const { return in_.size() - pos_; }
  const char* data() const { return in_.data() + pos_; }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }

  enum class Fill { DATA, CLOSED, TIMEOUT, BUSY };

  // Reads what the socket has into the buffer, waiting until `deadline`. With `yield_at`, gives
  // up (BUSY) once that time has passed while connections wait for a thread.
  Fill fill(Clock::time_point deadline, std::optional<Clock::time_point> yield_at = std::nullopt) {
    for (;;) {
      const auto now = Clock::now();
      // The busy signal is watched only once this wait may yield to it.
      const bool watch_busy = yield_at && now >= *yield_at && pool_ && pool_->busy_fd() >= 0;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {watch_busy ? pool_->busy_fd() : -1, POLLIN, 0}};
      int timeout = _millis_until(deadline);
      if (yield_at && now < *yield_at) timeout = std::min(timeout, _millis_until(*yield_at));
      const int ready = ::poll(fds, watch_busy ? 2 : 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fill::CLOSED;
      }
      if (fds[0].revents) {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Fill::CLOSED;
        if (pos_ > 0 && pos_ == in_.size()) {
          in_.clear();
          pos_ = 0;
        }
        in_.append(buf, static_cast<size_t>(n));
        return Fill::DATA;
      }
      // Bytes already sent are read first, so a connection that waited for its thread still
      // gets its request answered.
      if (watch_busy && fds[1].revents) {
        if (pool_->saturated()) return Fill::BUSY;
        // The signal can outlive the saturation by a moment; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (Clock::now() >= deadline) return Fill::TIMEOUT;
    }
  }

  // Up to `n` bytes, from the buffer first; -1 on time-out or error, 0 at end of stream.
  ssize_t read_some(char* out, size_t n) {
    if (buffered() == 0) {
      // Straight into the caller's buffer: an upload's gigabytes are not copied twice.
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(READ_TIMEOUT).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t got = ::recv(fd_, out, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got < 0 ? -1 : got;
      }
    }
    const size_t take = std::min(n, buffered());
    std::memcpy(out, data(), take);
    consume(take);
    return static_cast<ssize_t>(take);
  }

  bool readable_now() {
    if (buffered() > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(READ_TIMEOUT).count())) > 0;
  }

  bool write_all(const char* p, size_t n) {
    while (n > 0) {
      // Sent at once when the socket has room, as it has for most answers; waited for otherwise.
      const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        p += sent;
        n -= static_cast<size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd w{fd_, POLLOUT, 0};
      const int ready =
          ::poll(&w, 1, static_cast<int>(std::chrono::milliseconds(WRITE_TIMEOUT).count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
  }

  // The two ends' addresses, asked for once per connection rather than per request.
  void remote(std::string& ip, int& port) {
    if (remote_port_ < 0) _address(::getpeername, fd_, remote_ip_, remote_port_);
    ip = remote_ip_;
    port = remote_port_;
  }
  void local(std::string& ip, int& port) {
    if (local_port_ < 0) _address(::getsockname, fd_, local_ip_, local_port_);
    ip = local_ip_;
    port = local_port_;
  }

 private:
  int fd_;
  GuardedServer::Pool* pool_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  std::string in_;
  size_t pos_ = 0;
};

// What the library reads for one request: the head (as rewritten here) and the body read here,
// or, for a streamed upload, up to `stream_left` bytes straight from the connection.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(Connection& conn, std::string head, uint64_t stream_left, std::string body = "")
      : conn_(conn), head_(std::move(head)), body_(std::move(body)), stream_left_(stream_left) {}

  bool is_readable() const override {
    return pos_ < head_.size() + body_.size() || (stream_left_ > 0 && conn_.readable_now());
  }
  bool is_writable() const override {
    pollfd p{conn_.fd(), POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WRITE_TIMEOUT).count())) > 0 &&
           !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }

  ssize_t read(char* ptr, size_t size) override {
    // An answer gathered so far (a 100 Continue) must reach the client before we wait on it.
    if (!flush()) return -1;
    for (const std::string* part : {&head_, &body_}) {
      const size_t start = part == &head_ ? 0 : head_.size();
      if (pos_ >= start + part->size()) continue;
      const size_t take = std::min(size, start + part->size() - pos_);
      std::memcpy(ptr, part->data() + (pos_ - start), take);
      pos_ += take;
      return static_cast<ssize_t>(take);
    }
    if (stream_left_ == 0) return 0;
    const ssize_t n =
        conn_.read_some(ptr, static_cast<size_t>(std::min<uint64_t>(size, stream_left_)));
    if (n > 0) stream_left_ -= static_cast<uint64_t>(n);
    return n;
  }

  // The library writes an answer's head and body in separate calls; gathered here, a small
  // answer leaves in one segment rather than two (and the client wakes once).
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    out_.append(ptr, size);
    if (out_.size() >= WRITE_GATHER_BYTES && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what was gathered. False once the client cannot be written to.
  bool flush() {
    if (!failed_ && !out_.empty()) failed_ = !conn_.write_all(out_.data(), out_.size());
    out_.clear();
    return !failed_;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    conn_.remote(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    conn_.local(ip, port);
  }
  socket_t socket() const override { return conn_.fd(); }

  uint64_t stream_left() const { return stream_left_; }

 private:
  Connection& conn_;
  std::string out_;  // written, not yet sent
  bool failed_ = false;
  std::string head_, body_;
  size_t pos_ = 0;  // in head_ and then body_
  uint64_t stream_left_;
};

struct Header {
  std::string_view name, value;
};

// A request head as sent, split into its parts. Views into the connection's buffer.
struct Head {
  std::string_view request_line, method, target;
  bool http10 = false;
  std::vector<Header> headers;
  bool malformed = false;
};

Head _parse_head(std::string_view text) {
  Head head;
  size_t at = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (at >= text.size()) return std::nullopt;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    return line;
  };
  head.request_line = next_line().value_or("");
  const size_t sp1 = head.request_line.find(' ');
  const size_t sp2 = head.request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    head.malformed = true;
  } else {
    head.method = head.request_line.substr(0, sp1);
    head.target = head.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.http10 = head.request_line.substr(sp2 + 1) == "HTTP/1.0";
  }
  while (auto line = next_line()) {
    if (line->empty()) break;
    const size_t colon = line->find(':');
    // No colon, an empty name, white space before the colon, or an obsolete folded line.
    if (colon == std::string_view::npos || colon == 0 || line->front() == ' ' ||
        line->front() == '\t' || (*line)[colon - 1] == ' ' || (*line)[colon - 1] == '\t') {
      head.malformed = true;
      continue;
    }
    head.headers.push_back({line->substr(0, colon), _trim(line->substr(colon + 1))});
  }
  return head;
}

// Where the head ends (the index after its blank line), if it is complete, looking from `from`
// on (what was scanned before, less the two bytes a line end may span). Blank lines before a
// request line are allowed and skipped by the caller.
std::optional<size_t> _head_end(std::string_view text, size_t from) {
  for (size_t nl = text.find('\n', from); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    size_t after = nl + 1;
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') return after + 1;
  }
  return std::nullopt;
}

bool _named(const Header& h, std::string_view name) {
  return h.name.size() == name.size() &&
         std::equal(h.name.begin(), h.name.end(), name.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

// Comma-separated items of every header `name`, trimmed, lower-case, empty ones dropped.
std::vector<std::string> _list(const Head& head, std::string_view name) {
  std::vector<std::string> items;
  for (const auto& h : head.headers) {
    if (!_named(h, name)) continue;
    size_t start = 0;
    while (start <= h.value.size()) {
      const size_t comma = std::min(h.value.find(',', start), h.value.size());
      const auto item = _trim(h.value.substr(start, comma - start));
      if (!item.empty()) items.push_back(_lower(item));
      start = comma + 1;
    }
  }
  return items;
}

struct Refusal {
  int status;
  std::string message;
};

// How the body of a request is framed, or why it cannot be taken.
struct Framing {
  bool chunked = false;
  uint64_t length = 0;                 // Content-Length (0 when chunked or absent)
  bool too_large_length = false;       // a number too long to hold: larger than any limit
  std::optional<Refusal> refusal;
};

Framing _framing(const Head& head) {
  Framing f;
  const auto codings = _list(head, "Transfer-Encoding");
  bool has_te = false, has_cl = false;
  for (const auto& h : head.headers) {
    has_te |= _named(h, "Transfer-Encoding");
    has_cl |= _named(h, "Content-Length");
  }
  if (has_te) {
    static const std::vector<std::string> KNOWN = {"chunked", "gzip", "x-gzip", "deflate",
                                                   "compress", "x-compress"};
    for (const auto& c : codings) {
      // Parameters (";q=...") are not allowed on these codings in a request either.
      if (std::find(KNOWN.begin(), KNOWN.end(), c) == KNOWN.end())
        return {false, 0, false, Refusal{501, "Transfer-Encoding '" + c + "' is not supported"}};
    }
    if (head.http10 || has_cl || codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1)
      return {false, 0, false, Refusal{400, "Invalid Transfer-Encoding"}};
    if (codings.size() > 1)
      return {false, 0, false, Refusal{501, "Only the chunked Transfer-Encoding is supported"}};
    f.chunked = true;
    return f;
  }
  if (!has_cl) return f;
  std::optional<std::string> value;
  for (const auto& h : head.headers) {
    if (!_named(h, "Content-Length")) continue;
    size_t start = 0;
    while (start <= h.value.size()) {
      const size_t comma = std::min(h.value.find(',', start), h.value.size());
      const std::string item(_trim(h.value.substr(start, comma - start)));
      if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
          (value && *value != item))
        return {false, 0, false, Refusal{400, "Invalid Content-Length"}};
      value = item;
      start = comma + 1;
    }
  }
  const std::string digits = value->substr(std::min(value->find_first_not_of('0'), value->size()));
  if (digits.size() > 18) {
    f.too_large_length = true;
  } else {
    f.length = digits.empty() ? 0 : std::stoull(digits);
  }
  return f;
}

// Methods whose body the library hands to handlers; any other body is read and dropped here.
bool _library_reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

enum class BodyRead { OK, CLOSED, TIMEOUT, TOO_LARGE, MALFORMED };

// `n` body bytes into `out` (nothing kept when `out` is null).
BodyRead _read_exactly(Connection& conn, uint64_t n, std::string* out) {
  while (n > 0) {
    if (conn.buffered() == 0) {
      const auto f = conn.fill(Clock::now() + READ_TIMEOUT);
      if (f == Connection::Fill::CLOSED) return BodyRead::CLOSED;
      if (f != Connection::Fill::DATA) return BodyRead::TIMEOUT;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, conn.buffered()));
    if (out) out->append(conn.data(), take);
    conn.consume(take);
    n -= take;
  }
  return BodyRead::OK;
}

BodyRead _read_line(Connection& conn, std::string& line) {
  line.clear();
  for (;;) {
    const std::string_view have(conn.data(), conn.buffered());
    const size_t nl = have.find('\n');
    if (nl != std::string_view::npos) {
      if (line.size() + nl > MAX_CHUNK_LINE) return BodyRead::MALFORMED;
      line.append(have.substr(0, nl));
      conn.consume(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return BodyRead::OK;
    }
    line.append(have);
    conn.consume(have.size());
    if (line.size() > MAX_CHUNK_LINE) return BodyRead::MALFORMED;
    const auto f = conn.fill(Clock::now() + READ_TIMEOUT);
    if (f == Connection::Fill::CLOSED) return BodyRead::CLOSED;
    if (f != Connection::Fill::DATA) return BodyRead::TIMEOUT;
  }
}

// A chunked body, decoded into `out` (nothing kept when `out` is null), at most `limit` bytes.
BodyRead _read_chunked(Connection& conn, uint64_t limit, std::string* out) {
  uint64_t total = 0;
  std::string line;
  for (;;) {
    if (auto r = _read_line(conn, line); r != BodyRead::OK) return r;
    const std::string_view size_text = _trim(std::string_view(line).substr(0, line.find(';')));
    if (size_text.empty() || size_text.size() > 15 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      return BodyRead::MALFORMED;
    const uint64_t size = std::stoull(std::string(size_text), nullptr, 16);
    if (size == 0) break;
    if (total + size > limit) return BodyRead::TOO_LARGE;
    total += size;
    if (auto r = _read_exactly(conn, size, out); r != BodyRead::OK) return r;
    if (auto r = _read_line(conn, line); r != BodyRead::OK) return r;
    if (!line.empty()) return BodyRead::MALFORMED;
  }
  // Trailer fields, dropped, up to the blank line.
  size_t trailer_bytes = 0;
  for (;;) {
    if (auto r = _read_line(conn, line); r != BodyRead::OK) return r;
    if (line.empty()) return BodyRead::OK;
    trailer_bytes += line.size();
    if (trailer_bytes > MAX_HEAD_BYTES) return BodyRead::MALFORMED;
  }
}

// The head the library parses: the request line and the headers as sent, except the ones this
// layer consumed or renamed, plus `extra` header lines.
std::string _rewrite(const Head& head, const std::string& extra, bool keep_framing) {
  std::string out;
  out.reserve(head.request_line.size() + 64 * head.headers.size() + extra.size() + 4);
  out.append(head.request_line).append("\r\n");
  for (const auto& h : head.headers) {
    if (_named(h, RANGE_HEADER) || _named(h, REFUSAL_HEADER)) continue;
    if (!keep_framing && (_named(h, "Content-Length") || _named(h, "Transfer-Encoding") ||
                          _named(h, "Expect")))
      continue;
    if (_named(h, "Range")) {
      out.append(RANGE_HEADER).append(": ").append(h.value).append("\r\n");
      continue;
    }
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.append(extra).append("\r\n");
  return out;
}

std::string _refusal_head(const Head& head, const Refusal& r) {
  // A request line the library can parse, so that the refusal is logged as this request.
  const std::string line =
      head.method.empty() ? std::string("GET / HTTP/1.1") : std::string(head.request_line);
  return line + "\r\nContent-Length: 0\r\n" + REFUSAL_HEADER + ": " + std::to_string(r.status) +
         " " + r.message + "\r\n\r\n";
}

}  // namespace

GuardedServer::GuardedServer(size_t min_threads, size_t max_threads) {
  new_task_queue = [this, min_threads, max_threads] {
    return new Pool(min_threads, max_threads, pool_);
  };
}

size_t GuardedServer::thread_count() const {
  Pool* pool = pool_.load();
  return pool ? pool->thread_count() : 0;
}

std::optional<std::pair<int, std::string>> GuardedServer::refusal_of(const httplib::Request& req) {
  if (!req.has_header(REFUSAL_HEADER)) return std::nullopt;
  const std::string v = req.get_header_value(REFUSAL_HEADER);
  const size_t sp = v.find(' ');
  return std::make_pair(std::atoi(v.substr(0, sp).c_str()),
                        sp == std::string::npos ? std::string() : v.substr(sp + 1));
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, pool_.load());
  bool ok = true;
  for (size_t served = 0; served < keep_alive_max_count_ && ok; ++served) {
    // Wait for a request, then for its whole head.
    const auto waiting_since = Clock::now();
    auto head_deadline = waiting_since + IDLE_TIMEOUT;
    bool started = false;
    Clock::time_point first_byte_at{};
    std::optional<size_t> end;
    size_t scanned = 0;  // bytes of the buffer already searched for the head's end
    for (;;) {
      // Blank lines between requests are allowed.
      while (conn.buffered() > 0 && (*conn.data() == '\r' || *conn.data() == '\n')) conn.consume(1);
      if (conn.buffered() > 0 && !started) {
        started = true;
        first_byte_at = Clock::now();
        head_deadline = first_byte_at + HEAD_TIMEOUT;
      }
      // Searched once per byte however slowly it comes.
      end =
          _head_end(std::string_view(conn.data(), conn.buffered()), scanned > 2 ? scanned - 2 : 0);
      scanned = conn.buffered();
      if (end || conn.buffered() > MAX_HEAD_BYTES) break;
      const auto f =
          conn.fill(head_deadline, started ? first_byte_at + BUSY_HEAD_TIMEOUT : waiting_since);
      if (f != Connection::Fill::DATA) break;
    }
    if (!end && conn.buffered() <= MAX_HEAD_BYTES) break;  // gone, too slow, or made way

    const bool head_too_large = !end || *end > MAX_HEAD_BYTES;
    // A copy: the connection's buffer moves on while this request is handled.
    const std::string head_text(conn.data(),
                                head_too_large ? std::min(conn.buffered(), MAX_HEAD_BYTES) : *end);
    conn.consume(head_text.size());
    Head head = _parse_head(head_text);
    if (head_too_large) {
      // Only the request line matters now; a cut-off header line would be misread.
      head.headers.clear();
      if (head_text.find('\n') == std::string_view::npos) head.malformed = true;
    }

    std::optional<Refusal> refusal;
    Framing framing;
    if (head_too_large) {
      // 413 rather than 431: clients of this server treat every size refusal alike.
      refusal = Refusal{413, "Request header fields too large"};
    } else if (head.malformed) {
      // Among others a name with white space before its colon, which a lenient reader would
      // take for another header than a strict one (a way to smuggle a body past a check).
      refusal = Refusal{400, "Malformed request head"};
    } else {
      framing = _framing(head);
      refusal = framing.refusal;
    }

    const std::string path(head.target.substr(0, head.target.find('?')));
    const bool streamed = head.method == "POST" && path == "/api/uploads";
    const uint64_t limit = path == "/v1/highlights" ? MAX_HIGHLIGHT_BODY_BYTES : MAX_BODY_BYTES;
    const bool has_body = framing.chunked || framing.length > 0 || framing.too_large_length;
    if (!refusal && !streamed && has_body && (framing.too_large_length || framing.length > limit))
      refusal =
          Refusal{413, "Request body too large (at most " + std::to_string(limit) + " bytes)"};

    if (refusal) {
      // Answer without reading further, then close: what follows cannot be framed safely.
      RequestStream strm(conn, _refusal_head(head, *refusal), 0);
      bool closed = true;
      process_request(strm, true, closed, nullptr);
      strm.flush();
      break;
    }

    std::string prefix, body;
    uint64_t stream_left = 0;
    bool close_after = false;
    if (streamed) {
      // The upload handler reads the body itself; a chunked one cannot be measured here.
      prefix = _rewrite(head, has_body ? "" : "Content-Length: 0\r\n", true);
      stream_left = framing.chunked ? UINT64_MAX : framing.length;
      // A handler that refuses an upload stops reading it, and what is left of the body must
      // not be read as a request: the connection ends after the answer, which says so.
      close_after = has_body;
    } else {
      bool expects_continue = false;
      for (const auto& h : head.headers)
        expects_continue |= _named(h, "Expect") && _lower(h.value) == "100-continue";
      const bool keep = _library_reads_body(head.method);
      BodyRead r = BodyRead::OK;
      if (has_body) {
        if (expects_continue && conn.buffered() == 0) {
          static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!conn.write_all(CONTINUE.data(), CONTINUE.size())) break;
        }
        if (framing.chunked) {
          r = _read_chunked(conn, limit, keep ? &body : nullptr);
        } else {
          if (keep) body.reserve(static_cast<size_t>(framing.length));
          r = _read_exactly(conn, framing.length, keep ? &body : nullptr);
        }
      }
      if (r == BodyRead::TIMEOUT) break;
      if (r != BodyRead::OK) {
        const Refusal why = r == BodyRead::TOO_LARGE
                                ? Refusal{413, "Request body too large (at most " +
                                                   std::to_string(limit) + " bytes)"}
                                : r == BodyRead::CLOSED ? Refusal{400, "Incomplete request body"}
                                                        : Refusal{400, "Malformed chunked body"};
        RequestStream strm(conn, _refusal_head(head, why), 0);
        bool closed = true;
        process_request(strm, true, closed, nullptr);
        strm.flush();
        break;
      }
      prefix = _rewrite(head, "Content-Length: " + std::to_string(body.size()) + "\r\n", false);
    }

    RequestStream strm(conn, std::move(prefix), stream_left, std::move(body));
    const bool last = close_after || served + 1 == keep_alive_max_count_;
    bool closed = false;
    const bool answered = process_request(strm, last, closed, nullptr);
    ok = strm.flush() && answered;
    // A body the handler left unread could be taken for the next request.
    if (closed || last || strm.stream_left() > 0) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace tarnwick
