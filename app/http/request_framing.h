// How a request on a connection is framed: where its head ends, what the head says, how long
// its body is and how a chunked body decodes. Pure functions over bytes, with no sockets, so
// that every decision can be tested from a table and fuzzed; the transport (app/http_server)
// reads what these decide and nothing else.
//
// Rules, as a client sees them:
//  - Lines end with CRLF or a bare LF. Blank lines before a request line are skipped.
//  - A header line without a colon, with an empty name, with white space before its colon, or
//    folded (starting with white space) makes the head malformed (400): a lenient reader would
//    take such a line for another header than a strict one.
//  - Transfer-Encoding: a coding we do not know gets 501; "chunked" that is not the single,
//    final coding, on an HTTP/1.0 request, or next to Content-Length gets 400; a known coding
//    before "chunked" gets 501 (only chunked is decoded). Empty list items are ignored, so
//    ",chunked" and "chunked," are chunked, and the body is decoded as such.
//  - Content-Length: digits only, equal copies are one length, anything else is 400; a length
//    longer than any limit is marked too large (413) rather than parsed.
//  - A chunked body: hexadecimal sizes (extensions after ';' ignored), each chunk followed by
//    an empty line, then trailer lines up to a blank line; malformed framing is 400 and a body
//    that grows past its limit 413 as soon as a chunk size says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
// A chunk-size line (with its extensions) longer than this is malformed.
inline constexpr size_t MAX_CHUNK_LINE = 4096;

struct HeaderField {
  std::string_view name, value;  // value without surrounding spaces and tabs
};

// A request head as sent, split into its parts. Views into the text it was parsed from.
struct RequestHead {
  std::string_view request_line, method, target, version;
  std::vector<HeaderField> headers;
  bool malformed = false;

  std::string_view path() const { return target.substr(0, target.find('?')); }
  bool has(std::string_view name) const;
  // The first value of `name`, or nothing.
  std::optional<std::string_view> value(std::string_view name) const;
  // The connection ends after this request's answer (Connection: close, HTTP/1.0 without
  // keep-alive).
  bool wants_close() const;
};

// Case-insensitive ASCII comparison, as header names compare.
bool same_name(std::string_view a, std::string_view b);

// Bytes of leading blank lines (CR and LF) in `text`.
size_t blank_prefix(std::string_view text);

// Where the head in `text` ends (the index after its blank line) if it is complete. `from`
// lets a caller that scanned a prefix already go on from there (less the two bytes a line end
// may span); 0 scans everything.
std::optional<size_t> find_head_end(std::string_view text, size_t from = 0);

// Parses a complete head (request line, header lines, blank line).
RequestHead parse_head(std::string_view text);

struct Refusal {
  int status;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// How a request's body is framed, or why the request cannot be taken.
struct BodyFraming {
  enum class Kind { NONE, LENGTH, CHUNKED };
  Kind kind = Kind::NONE;
  uint64_t length = 0;            // with LENGTH
  bool length_too_large = false;  // with LENGTH: a number too long to hold, beyond any limit
  std::optional<Refusal> refusal;

  bool has_body() const { return kind == Kind::CHUNKED || length > 0 || length_too_large; }
};

BodyFraming body_framing(const RequestHead& head);

// What the application wants done with a request's body.
struct BodyPolicy {
  uint64_t limit = 1024 * 1024;  // bytes; checked here unless the body is streamed
  // Streamed bodies go to their handler as they arrive, and the handler applies its own
  // limit; other bodies are read whole before the handler runs.
  bool streamed = false;
  // A body above this size waits for other such bodies to be done before it is read (their
  // handlers' memory, not only the bytes, adds up at high concurrency). 0: never waits.
  uint64_t exclusive_above = 0;
};

// The whole decision for one head: the framing, or the refusal to answer before reading any
// of the body. `too_large` is a head that did not end within MAX_HEAD_BYTES.
struct RequestDecision {
  BodyFraming framing;
  std::optional<Refusal> refusal;
};
RequestDecision decide_request(const RequestHead& head, bool too_large, const BodyPolicy& policy);

Refusal body_too_large(uint64_t limit);

// A chunked body, decoded as it arrives, in pieces of any size.
class ChunkedDecoder {
 public:
  enum class Status { MORE, DONE, MALFORMED, TOO_LARGE };

  explicit ChunkedDecoder(uint64_t limit) : limit_(limit) {}

  struct Step {
    size_t consumed = 0;  // bytes of the input used
    Status status = Status::MORE;
  };
  // Decodes from `input`, appending at most `max_out` body bytes to `out` (dropped when `out`
  // is null). Stops at the end of the input, of the body, at `max_out`, or at a fault; bytes
  // after the body's end are not consumed.
  Step feed(std::string_view input, std::string* out, size_t max_out = SIZE_MAX);

  Status status() const { return status_; }
  uint64_t decoded() const { return decoded_; }

 private:
  enum class Stage { SIZE, DATA, DATA_END, TRAILER };
  bool line_done(std::string_view& input, size_t& consumed, size_t cap);

  uint64_t limit_;
  Stage stage_ = Stage::SIZE;
  Status status_ = Status::MORE;
  std::string line_;
  uint64_t chunk_left_ = 0, decoded_ = 0;
  size_t trailer_bytes_ = 0;
};

Refusal chunked_refusal(ChunkedDecoder::Status status, uint64_t limit);

}  // namespace tarnwick
