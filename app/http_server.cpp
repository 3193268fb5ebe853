#include "app/http_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/http/request_rules.h"
#include "app/platform/memory.h"
#include "app/platform/net.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// Per wait for a body byte or for the client to take answer bytes, as the library's own.
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
// A new connection's first bytes may take a moment to follow it; an idle keep-alive connection
// makes way at once.
constexpr auto FIRST_REQUEST_GRACE = std::chrono::milliseconds(250);
// Idle threads above the minimum end after this long.
constexpr auto THREAD_IDLE_EXIT = std::chrono::seconds(30);
// Answer bytes gathered before they are sent (a streamed file goes out in pieces this large).
constexpr size_t WRITE_GATHER_BYTES = 64 * 1024;
// How long a large body waits for its turn before it is refused (503).
constexpr auto GATE_PATIENCE = std::chrono::seconds(60);
// A streamed chunked body is handed on in pieces of at most this much.
constexpr size_t STREAM_PIECE = 64 * 1024;

int _millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Set while a connection's thread runs a request through the library: the refusal to answer
// with, for the one request it was made for.
struct CurrentRefusal {
  const httplib::Request* request = nullptr;
  std::optional<Refusal> refusal;
};
thread_local CurrentRefusal current_refusal;

// Set on the accepting thread when no server thread could be started for a connection.
thread_local bool refuse_at_once = false;

}  // namespace

// Server threads, started on demand. The library hands it one task per connection, and a
// connection holds its thread until it ends: a fixed pool let a few dozen idle or slow
// connections stop everyone else. Threads are cheap next to that (their stacks are reserved,
// not used), so one more is started whenever a connection would otherwise wait, up to a cap
// that keeps a flood of connections from exhausting the process. At the cap, `busy` is raised,
// and connections that are idle or slow give their thread up (see Connection).
class GuardedServer::Pool : public httplib::TaskQueue {
 public:
  Pool(size_t min_threads, size_t max_threads, std::atomic<Pool*>& owner)
      : min_(std::max<size_t>(1, min_threads)), max_(std::max(min_, max_threads)), owner_(owner) {
    owner_ = this;
  }

  ~Pool() override {
    owner_ = nullptr;
    shutdown();
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
        return;
      }
      bool started = false;
      if (threads_ < max_) {
        try {
          // Counted while the lock is held, so the new thread sees itself counted.
          std::thread(&Pool::work, this).detach();
          ++threads_;
          started = true;
        } catch (const std::system_error&) {
          // A task limit (or memory): this connection is refused below; the threads there are
          // keep serving the others.
        }
      }
      if (started || (threads_ >= max_)) {
        jobs_.push_back(std::move(fn));
        if (!started) set_busy(true);
        return;
      }
    }
    // No thread for it: answer it here, at once, without reading it.
    refuse_at_once = true;
    fn();
    refuse_at_once = false;
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    set_busy(true);  // connections waiting for a request end now
    ready_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

  const net::Signal& busy() const { return busy_; }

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
      // Newest first: jobs wait only while every thread is taken, and then the connections
      // that waited longest are mostly the slow and idle ones that filled the pool; a new
      // request should not wait for each of them to give its thread up in turn.
      std::function<void()> fn = std::move(jobs_.back());
      jobs_.pop_back();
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
  void set_busy(bool busy) { busy_.set(busy); }

  const size_t min_, max_;
  net::Signal busy_;
  std::atomic<Pool*>& owner_;
  std::mutex mutex_;
  std::condition_variable ready_, gone_;
  std::deque<std::function<void()>> jobs_;  // all guarded by mutex_
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// Large bodies one at a time: what a handler builds from a body can be many times its size, so
// their memory adds up with every one admitted at once.
class GuardedServer::Gate {
 public:
  // False when the body waited `patience` without its turn.
  bool enter(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, patience, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

namespace {

// Progress of a body or an answer against the minimum rate: at least `need` bytes in every
// window, else the transfer is too slow. While connections wait for a thread it must also keep
// BUSY_RATE over each BUSY_WINDOW, or give its thread up.
class Pace {
 public:
  Pace(uint64_t need, std::chrono::milliseconds window, GuardedServer::Pool* pool)
      : floor_{need, window, Clock::now() + window},
        busy_{BUSY_RATE * BUSY_WINDOW.count() / 1000, BUSY_WINDOW, Clock::now() + BUSY_WINDOW}, pool_(pool) {}

  // Starts the clock again: an answer's pace counts from its first byte, not from the request.
  void restart() {
    const auto now = Clock::now();
    floor_ = {floor_.need, floor_.window, now + floor_.window};
    busy_ = {busy_.need, busy_.window, now + busy_.window};
  }

  void moved(size_t n) {
    floor_.moved += n;
    busy_.moved += n;
  }

  // When the current wait must end for the pace to be judged again; nothing when the transfer
  // is too slow (for good, or while others wait).
  std::optional<Clock::time_point> next_check() {
    const auto now = Clock::now();
    if (!floor_.roll(now)) return std::nullopt;
    if (!busy_.roll(now)) {
      if (pool_ && pool_->saturated()) return std::nullopt;
      busy_.moved = 0;
      busy_.end = now + busy_.window;
    }
    return std::min(floor_.end, busy_.end);
  }

 private:
  struct Window {
    uint64_t need;
    std::chrono::milliseconds window;
    Clock::time_point end;
    uint64_t moved = 0;
    // Moves on past windows that were met; false at one that was not.
    bool roll(Clock::time_point now) {
      while (now >= end) {
        if (moved < need) return false;
        moved = 0;
        end += window;
      }
      return true;
    }
  };
  Window floor_, busy_;
  GuardedServer::Pool* pool_;
};

// One client connection: a read buffer over the socket, and timed waits that give up early
// when the pool is saturated.
class Connection {
 public:
  Connection(net::Socket fd, GuardedServer::Pool* pool) : fd_(fd), pool_(pool) {}

  net::Socket fd() const { return fd_; }
  size_t buffered() const { return in_.size() - pos_; }
  const char* data() const { return in_.data() + pos_; }
  std::string_view view() const { return {data(), buffered()}; }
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
    char buf[16384];
    const long long n = receive_into(buf, sizeof buf, deadline, yield_at);
    if (n == TIMED_OUT) return Fill::TIMEOUT;
    if (n == YIELDED) return Fill::BUSY;
    if (n <= 0) return Fill::CLOSED;
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    in_.append(buf, static_cast<size_t>(n));
    return Fill::DATA;
  }

  static constexpr long long TIMED_OUT = -10, YIELDED = -11;

  // Up to `n` bytes straight from the socket (the buffer is the caller's), waiting as fill()
  // does: bytes, 0 at the end, a failure (< 0), TIMED_OUT or YIELDED.
  long long receive_into(char* out, size_t n, Clock::time_point deadline,
                         std::optional<Clock::time_point> yield_at) {
    for (;;) {
      const auto now = Clock::now();
      // The busy signal is watched only once this wait may yield to it.
      const bool watch_busy = yield_at && now >= *yield_at && pool_;
      int timeout = _millis_until(deadline);
      if (yield_at && now < *yield_at) timeout = std::min(timeout, _millis_until(*yield_at));
      const auto w = net::wait_readable(fd_, timeout, watch_busy ? &pool_->busy() : nullptr);
      if (w == net::Wait::FAILED) return net::FAILED;
      if (w == net::Wait::READY) {
        const long long got = net::receive(fd_, out, n);
        if (got == net::AGAIN) continue;
        return got;
      }
      // Bytes already sent are read first, so a connection that waited for its thread still
      // gets its request answered.
      if (w == net::Wait::SIGNALLED) {
        if (pool_->saturated()) return YIELDED;
        // The signal can outlive the saturation by a moment; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (Clock::now() >= deadline) return TIMED_OUT;
    }
  }

  // Sends everything, waiting for room as long as the answer keeps its pace.
  bool write_all(const char* p, size_t n, Pace& pace, bool first) {
    if (first) pace.restart();
    auto last_sent = Clock::now();
    while (n > 0) {
      // Sent at once when the socket has room, as it has for most answers.
      const long long sent = net::send_now(fd_, p, n);
      if (sent == net::FAILED) return false;
      if (sent > 0) {
        p += sent;
        n -= static_cast<size_t>(sent);
        pace.moved(static_cast<size_t>(sent));
        last_sent = Clock::now();
        continue;
      }
      const auto check = pace.next_check();
      if (!check || Clock::now() >= last_sent + WRITE_TIMEOUT) return false;
      const auto w = net::wait_writable(fd_, _millis_until(std::min(*check, last_sent + WRITE_TIMEOUT)));
      if (w == net::Wait::FAILED) return false;
    }
    return true;
  }

  GuardedServer::Pool* pool() const { return pool_; }

  // The two ends' addresses, asked for once per connection rather than per request.
  void remote(std::string& ip, int& port) {
    if (remote_port_ < 0) net::peer_address(fd_, remote_ip_, remote_port_);
    ip = remote_ip_;
    port = remote_port_;
  }
  void local(std::string& ip, int& port) {
    if (local_port_ < 0) net::local_address(fd_, local_ip_, local_port_);
    ip = local_ip_;
    port = local_port_;
  }

 private:
  net::Socket fd_;
  GuardedServer::Pool* pool_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  std::string in_;
  size_t pos_ = 0;
};

// Reads a body as the framing decided, keeping the minimum rate and yielding to waiting
// connections like a head does.
class BodyReader {
 public:
  enum class Result { OK, CLOSED, SLOW, MALFORMED, TOO_LARGE };

  BodyReader(Connection& conn, const BodyFraming& framing, uint64_t limit, uint64_t need,
             std::chrono::milliseconds window)
      : conn_(conn), framing_(framing), decoder_(limit), pace_(need, window, conn.pool()) {}

  void finish_by(Clock::time_point deadline) { finish_by_ = deadline; }

  // The whole body into `out` (dropped when null).
  Result read_all(std::string* out) {
    if (framing_.kind == BodyFraming::Kind::LENGTH) {
      uint64_t left = framing_.length;
      while (left > 0) {
        if (conn_.buffered() == 0)
          if (auto r = more(); r != Result::OK) return r;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, conn_.buffered()));
        if (out) out->append(conn_.data(), take);
        conn_.consume(take);
        left -= take;
      }
      return Result::OK;
    }
    if (framing_.kind != BodyFraming::Kind::CHUNKED) return Result::OK;
    for (;;) {
      const auto step = decoder_.feed(conn_.view(), out);
      conn_.consume(step.consumed);
      if (auto r = judge(step.status); r) return *r;
      if (auto r = more(); r != Result::OK) return r;
    }
  }

  // Up to `n` bytes of a streamed body as the library reads it: the bytes themselves for a
  // length, or the decoded body re-chunked in the plainest form for a chunked one, so that the
  // library's reading and ours cannot differ. -1 on a fault or time-out, 0 at the end.
  ssize_t read_streamed(char* ptr, size_t n, uint64_t& length_left) {
    if (framing_.kind == BodyFraming::Kind::LENGTH) {
      if (length_left == 0) return 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, length_left));
      long long got;
      if (conn_.buffered() > 0) {
        got = static_cast<long long>(std::min(want, conn_.buffered()));
        std::memcpy(ptr, conn_.data(), static_cast<size_t>(got));
        conn_.consume(static_cast<size_t>(got));
      } else {
        // Straight into the library's buffer: an upload's gigabytes are not copied twice.
        const auto since = Clock::now();
        for (;;) {
          const auto check = pace_.next_check();
          if (!check || Clock::now() >= finish_by_ || Clock::now() >= since + READ_TIMEOUT)
            return -1;
          got = conn_.receive_into(ptr, want, std::min({*check, since + READ_TIMEOUT, finish_by_}),
                                   std::nullopt);
          if (got != Connection::TIMED_OUT) break;
        }
        if (got <= 0) return -1;
        pace_.moved(static_cast<size_t>(got));
      }
      length_left -= static_cast<uint64_t>(got);
      return static_cast<ssize_t>(got);
    }
    // Chunked: refill the re-chunked piece when it is used up.
    while (out_pos_ == out_.size()) {
      if (finished_) return 0;
      out_.clear();
      out_pos_ = 0;
      piece_.clear();
      while (piece_.empty()) {
        const auto step = decoder_.feed(conn_.view(), &piece_, STREAM_PIECE);
        conn_.consume(step.consumed);
        if (step.status == ChunkedDecoder::Status::DONE) break;
        if (step.status != ChunkedDecoder::Status::MORE) return -1;
        if (!piece_.empty()) break;
        if (more() != Result::OK) return -1;
      }
      if (!piece_.empty()) {
        char size[32];
        const int len = std::snprintf(size, sizeof size, "%zx\r\n", piece_.size());
        out_.append(size, static_cast<size_t>(len)).append(piece_).append("\r\n");
      }
      if (decoder_.status() == ChunkedDecoder::Status::DONE) {
        out_.append("0\r\n\r\n");
        finished_ = true;
      }
    }
    const size_t take = std::min(n, out_.size() - out_pos_);
    std::memcpy(ptr, out_.data() + out_pos_, take);
    out_pos_ += take;
    return static_cast<ssize_t>(take);
  }

  // Whether a streamed body was read to its end (else what is left could be read as a request).
  bool streamed_to_end(uint64_t length_left) const {
    return framing_.kind == BodyFraming::Kind::CHUNKED ? finished_ && out_pos_ == out_.size()
                                                       : length_left == 0;
  }

  ChunkedDecoder::Status chunked_status() const { return decoder_.status(); }

 private:
  std::optional<Result> judge(ChunkedDecoder::Status s) {
    switch (s) {
      case ChunkedDecoder::Status::DONE: return Result::OK;
      case ChunkedDecoder::Status::MALFORMED: return Result::MALFORMED;
      case ChunkedDecoder::Status::TOO_LARGE: return Result::TOO_LARGE;
      case ChunkedDecoder::Status::MORE: return std::nullopt;
    }
    return Result::MALFORMED;
  }

  // More bytes into the connection's buffer.
  Result more() {
    const auto since = Clock::now();
    for (;;) {
      const auto check = pace_.next_check();
      if (!check || Clock::now() >= finish_by_ || Clock::now() >= since + READ_TIMEOUT)
        return Result::SLOW;
      const size_t before = conn_.buffered();
      const auto f = conn_.fill(std::min({*check, since + READ_TIMEOUT, finish_by_}));
      if (f == Connection::Fill::DATA) {
        pace_.moved(conn_.buffered() - before);
        return Result::OK;
      }
      if (f == Connection::Fill::CLOSED) return Result::CLOSED;
      // A time-out: the pace is judged again.
    }
  }

  Connection& conn_;
  BodyFraming framing_;
  ChunkedDecoder decoder_;
  Pace pace_;
  std::string piece_, out_;
  size_t out_pos_ = 0;
  bool finished_ = false;
  Clock::time_point finish_by_ = Clock::time_point::max();
};

// What the library reads for one request: the request line, then the body read here, or, for
// a streamed body, what `streamed` reads from the connection as the library asks for it.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(Connection& conn, std::string head, std::string body, Pace answer_pace,
                BodyReader* streamed = nullptr, uint64_t stream_length = 0)
      : conn_(conn), head_(std::move(head)), body_(std::move(body)),
        answer_pace_(answer_pace), streamed_(streamed), stream_left_(stream_length) {}

  bool is_readable() const override {
    return pos_ < head_.size() + body_.size() || (streamed_ && !body_done());
  }
  bool is_writable() const override {
    return net::wait_writable(conn_.fd(), static_cast<int>(std::chrono::milliseconds(WRITE_TIMEOUT).count())) ==
           net::Wait::READY;
  }

  ssize_t read(char* ptr, size_t size) override {
    // An answer gathered so far (a 100 Continue) must reach the client before we wait on it.
    if (!flush()) return -1;
    writing_ = false;  // what is written after reading is judged from its own start
    for (const std::string* part : {&head_, &body_}) {
      const size_t start = part == &head_ ? 0 : head_.size();
      if (pos_ >= start + part->size()) continue;
      const size_t take = std::min(size, start + part->size() - pos_);
      std::memcpy(ptr, part->data() + (pos_ - start), take);
      pos_ += take;
      return static_cast<ssize_t>(take);
    }
    if (!streamed_) return 0;
    return streamed_->read_streamed(ptr, size, stream_left_);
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
    if (!failed_ && !out_.empty()) {
      failed_ = !conn_.write_all(out_.data(), out_.size(), answer_pace_, !writing_);
      writing_ = true;
    }
    out_.clear();
    return !failed_;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    conn_.remote(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    conn_.local(ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(conn_.fd()); }

  // Whether the body was read to its end.
  bool body_done() const { return !streamed_ || streamed_->streamed_to_end(stream_left_); }

 private:
  Connection& conn_;
  std::string out_;  // written, not yet sent
  bool failed_ = false;
  std::string head_, body_;
  size_t pos_ = 0;  // in head_ and then body_
  Pace answer_pace_;
  bool writing_ = false;  // the answer has begun
  BodyReader* streamed_;
  uint64_t stream_left_;
};

// The headers the library's request gets: those sent, except the framing this layer consumed
// (replaced by the framing of what it hands over) and Range (renamed, see RANGE_HEADER).
void _fill_headers(httplib::Request& req, const RequestHead& head, bool keep_expect,
                   const std::string& framing_name, const std::string& framing_value) {
  for (const auto& h : head.headers) {
    if (same_name(h.name, RANGE_HEADER) || same_name(h.name, "Content-Length") ||
        same_name(h.name, "Transfer-Encoding") || (!keep_expect && same_name(h.name, "Expect")))
      continue;
    if (same_name(h.name, "Range")) {
      req.headers.emplace(RANGE_HEADER, std::string(h.value));
      continue;
    }
    req.headers.emplace(std::string(h.name), std::string(h.value));
  }
  req.headers.emplace(framing_name, framing_value);
}

// The refusal for a body that could not be read.
Refusal _body_refusal(BodyReader::Result r, uint64_t limit) {
  switch (r) {
    case BodyReader::Result::TOO_LARGE: return body_too_large(limit);
    case BodyReader::Result::CLOSED: return Refusal{400, "Incomplete request body"};
    default: return Refusal{400, "Malformed chunked body"};
  }
}

// Answers a refusal on `conn` without reading further; the caller then closes, since what
// follows cannot be framed safely. The library is shown a request line it can parse, this
// request's where there is one, so the refusal is logged as it. `process` runs the library's
// handling of that stream (process_request, which only a member can call).
template <typename Process>
void _answer_refusal(Connection& conn, const RequestHead& head, const Pace& pace,
                     const Refusal& why, Process&& process) {
  const bool line_ok =
      !head.method.empty() && (head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
  const std::string line = line_ok ? std::string(head.request_line) : std::string("GET / HTTP/1.1");
  RequestStream strm(conn, line + "\r\n\r\n", "", pace);
  bool closed = true;
  process(strm, closed, [&](httplib::Request& req) { current_refusal = {&req, why}; });
  current_refusal = {};
  strm.flush();
}

// A body that must be read alone (one at a time, within one read time-out): a chunked one or
// one longer than the policy's exclusive_above.
bool _is_large(const BodyPolicy& policy, const BodyFraming& framing) {
  return policy.exclusive_above > 0 && framing.has_body() &&
         (framing.kind == BodyFraming::Kind::CHUNKED || framing.length > policy.exclusive_above);
}

// Lets the next large body in when the one admitted through `gate` is done, and gives the
// memory it took back to the system. No gate: nothing was admitted.
template <typename Gate>
struct GateGuard {
  Gate* gate;
  ~GateGuard() {
    if (!gate) return;
    gate->leave();
    platform::release_free_memory();
  }
};

// The framing the library is shown for a request's body: what _fill_headers puts in its
// headers, and the length of a body its handler streams.
struct ShownFraming {
  std::string name = "Content-Length";
  std::string value;
  bool keep_expect = false;
  uint64_t stream_length = 0;
};

// For a body the handler reads itself, through the reader, as it arrives.
ShownFraming _streamed_framing(const BodyFraming& framing) {
  ShownFraming shown;
  shown.keep_expect = true;
  if (framing.kind == BodyFraming::Kind::CHUNKED) {
    shown.name = "Transfer-Encoding";
    shown.value = "chunked";
  } else {
    shown.stream_length = framing.length;
    shown.value = std::to_string(framing.length);
  }
  return shown;
}

// How reading a whole body ended: go on with the request, or not (the client went away or
// was too slow, or the body is refused and `refusal` says why).
struct BodyOutcome {
  bool go_on = true;
  std::optional<Refusal> refusal;
};

// Reads a body that is not streamed into `body`, answering "Expect: 100-continue" first. The
// library hands a body to handlers of the state-changing methods only; others are read and
// dropped here all the same.
BodyOutcome _read_whole_body(Connection& conn, const RequestHead& head, const BodyFraming& framing,
                             BodyReader& reader, uint64_t limit, uint64_t min_window_bytes,
                             std::chrono::milliseconds rate_window, std::string& body) {
  if (!framing.has_body()) return {};
  if (head.value("Expect") && same_name(*head.value("Expect"), "100-continue") &&
      conn.buffered() == 0) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    Pace pace(min_window_bytes, rate_window, conn.pool());
    if (!conn.write_all(CONTINUE.data(), CONTINUE.size(), pace, true)) return {false, {}};
  }
  const bool keep = is_state_changing(head.method);
  if (keep && framing.kind == BodyFraming::Kind::LENGTH)
    body.reserve(static_cast<size_t>(framing.length));
  const auto r = reader.read_all(keep ? &body : nullptr);
  if (r == BodyReader::Result::SLOW) return {false, {}};
  if (r != BodyReader::Result::OK) return {false, _body_refusal(r, limit)};
  return {};
}

// A request's head as it came: its text (up to MAX_HEAD_BYTES when it is longer) and whether
// it was longer than that.
struct ReceivedHead {
  std::string text;  // a copy: the connection's buffer moves on while the request is handled
  bool too_large = false;
};

// Waits for the `served`+1-th request on `conn` and reads its whole head, skipping blank lines
// between requests; the head's bytes are taken from the connection. std::nullopt when the
// client went away, was too slow, or the connection made way for busier ones.
std::optional<ReceivedHead> _receive_head(Connection& conn, size_t served) {
  const auto waiting_since = Clock::now();
  auto head_deadline = waiting_since + IDLE_TIMEOUT;
  bool started = false;
  Clock::time_point first_byte_at{};
  std::optional<size_t> end;
  size_t scanned = 0;  // bytes of the buffer already searched for the head's end
  for (;;) {
    // Blank lines between requests are allowed.
    if (const size_t blank = blank_prefix(conn.view()); blank > 0) {
      conn.consume(blank);
      scanned = 0;
    }
    if (conn.buffered() > 0 && !started) {
      started = true;
      first_byte_at = Clock::now();
      head_deadline = first_byte_at + HEAD_TIMEOUT;
    }
    // Searched once per byte however slowly it comes.
    end = find_head_end(conn.view(), scanned > 2 ? scanned - 2 : 0);
    scanned = conn.buffered();
    if (end || conn.buffered() > MAX_HEAD_BYTES) break;
    const auto f =
        conn.fill(head_deadline, started   ? first_byte_at + BUSY_GRACE
                                 : served ? waiting_since
                                          : waiting_since + FIRST_REQUEST_GRACE);
    if (f != Connection::Fill::DATA) break;
  }
  if (!end && conn.buffered() <= MAX_HEAD_BYTES) return std::nullopt;

  ReceivedHead head;
  head.too_large = !end || *end > MAX_HEAD_BYTES;
  head.text.assign(conn.data(), head.too_large ? std::min(conn.buffered(), MAX_HEAD_BYTES) : *end);
  conn.consume(head.text.size());
  return head;
}

}  // namespace

GuardedServer::GuardedServer(size_t min_threads, size_t max_threads)
    : gate_(std::make_unique<Gate>()) {
  platform::return_large_blocks_at_once();
  new_task_queue = [this, min_threads, max_threads] {
    return new Pool(min_threads, max_threads, pool_);
  };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::set_body_policy(BodyPolicyFn policy) { body_policy_ = std::move(policy); }

void GuardedServer::set_min_transfer(uint64_t bytes_per_window, std::chrono::milliseconds window) {
  min_window_bytes_ = bytes_per_window;
  rate_window_ = window;
}

size_t GuardedServer::thread_count() const {
  Pool* pool = pool_.load();
  return pool ? pool->thread_count() : 0;
}

std::optional<Refusal> GuardedServer::refusal_of(const httplib::Request& req) {
  if (current_refusal.request != &req) return std::nullopt;
  return current_refusal.refusal;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto fd = static_cast<net::Socket>(sock);
  if (refuse_at_once) {
    // Not a thread to spare: say so if the socket has room, and close. Nothing is read.
    static constexpr std::string_view BUSY =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 42\r\nConnection: close\r\n\r\n{\"detail\":\"The server is busy; try again\"}";
    net::send_now(fd, BUSY.data(), BUSY.size());
    net::close_socket(fd);
    return false;
  }
  Connection conn(fd, pool_.load());
  bool ok = true;
  for (size_t served = 0; served < keep_alive_max_count_ && ok; ++served) {
    const std::optional<ReceivedHead> received = _receive_head(conn, served);
    if (!received) break;  // gone, too slow, or made way
    const bool head_too_large = received->too_large;
    RequestHead head = parse_head(received->text);
    if (head_too_large) {
      // Only the request line matters now; a cut-off header line would be misread.
      head.headers.clear();
      if (received->text.find('\n') == std::string_view::npos) head.malformed = true;
    }

    const BodyPolicy policy = body_policy_ ? body_policy_(head.method, head.path()) : BodyPolicy{};
    const RequestDecision decision = decide_request(head, head_too_large, policy);
    const BodyFraming& framing = decision.framing;
    const Pace answer_pace(min_window_bytes_, rate_window_, conn.pool());

    const auto refuse = [&](const Refusal& why) {  // then the connection ends
      _answer_refusal(conn, head, answer_pace, why,
                      [&](RequestStream& strm, bool& closed, auto&& fill) {
                        return process_request(strm, true, closed, fill);
                      });
    };
    if (decision.refusal) {
      refuse(*decision.refusal);
      break;
    }

    const bool large = _is_large(policy, framing);
    if (large && !gate_->enter(GATE_PATIENCE)) {
      refuse(Refusal{503, "The server is busy with another large request; try again"});
      break;
    }
    const GateGuard<Gate> gate_guard{large ? gate_.get() : nullptr};

    BodyReader reader(conn, framing, policy.streamed ? UINT64_MAX : policy.limit,
                      min_window_bytes_, rate_window_);
    // A large body holds the others up: it must arrive in one read time-out.
    if (large) reader.finish_by(Clock::now() + READ_TIMEOUT);
    std::string body;
    ShownFraming shown;
    if (policy.streamed) {
      shown = _streamed_framing(framing);
    } else {
      const BodyOutcome got = _read_whole_body(conn, head, framing, reader, policy.limit,
                                               min_window_bytes_, rate_window_, body);
      if (got.refusal) refuse(*got.refusal);
      if (!got.go_on) break;
      shown.value = std::to_string(body.size());
    }

    RequestStream strm(conn, std::string(head.request_line) + "\r\n\r\n", std::move(body),
                       answer_pace, policy.streamed ? &reader : nullptr, shown.stream_length);
    // A handler that refuses a streamed body stops reading it, and what is left of the body
    // must not be read as a request: the connection ends after the answer, which says so.
    const bool close_after = policy.streamed && framing.has_body();
    const bool last = close_after || head.wants_close() || served + 1 == keep_alive_max_count_;
    bool closed = false;
    const bool answered = process_request(strm, last, closed, [&](httplib::Request& req) {
      _fill_headers(req, head, shown.keep_expect, shown.name, shown.value);
    });
    ok = strm.flush() && answered;
    if (closed || last || !strm.body_done()) break;
  }
  net::close_socket(fd);
  return ok;
}

}  // namespace tarnwick
