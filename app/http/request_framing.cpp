/*
 * Splits an HTTP/1.x request head into parts, decides how its body is delimited or which refusal
 * it earns, and decodes chunked bodies piece by piece. A caller can skip leading blank line ends,
 * look for the end of the head, parse it, and pass the result to decide_request, which rejects bad
 * heads before it looks at framing. Parsing and framing keep no state between calls.
 * ChunkedDecoder does: its stage, partial line and counters carry over, so input may be cut at any
 * byte.
 */
#include "app/http/request_framing.h"

#include <algorithm>
#include <array>

#include "app/utils/ascii.h"

namespace tarnwick {

namespace {

std::string_view _trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Comma-separated items of every header `name`, trimmed, empty ones dropped.
std::vector<std::string_view> _items(const RequestHead& head, std::string_view name) {
  // The items are views, so the text behind the headers must outlive them.
  std::vector<std::string_view> items;
  for (const auto& h : head.headers) {
    if (!same_name(h.name, name)) continue;
    size_t start = 0;
    while (start <= h.value.size()) {
      const size_t comma = std::min(h.value.find(',', start), h.value.size());
      const auto item = _trim(h.value.substr(start, comma - start));
      if (!item.empty()) items.push_back(item);
      start = comma + 1;
    }
  }
  return items;
}

bool _hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after _hex_digit has accepted c. In ASCII the digits sort before the letters, so 'B'
// fails the first test and becomes 'b' - 'a' + 10 = 11.
int _hex_value(char c) {
  if (c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool RequestHead::has(std::string_view name) const { return value(name).has_value(); }

// Gives the first match only; code that must see repeated headers, such as body_framing, walks the
// list itself.
std::optional<std::string_view> RequestHead::value(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

// "close" wins over "keep-alive" when both are present. Without either, HTTP/1.0 closes and
// HTTP/1.1 stays open.
bool RequestHead::wants_close() const {
  const auto items = _items(*this, "Connection");
  auto named = [&](std::string_view what) {
    return std::any_of(items.begin(), items.end(), [&](auto i) { return same_name(i, what); });
  };
  if (named("close")) return true;
  return version == "HTTP/1.0" && !named("keep-alive");
}

// Counts line ends ahead of the request line. Left in place, they would be taken by find_head_end
// for the end of a head and by parse_head for an empty request line.
size_t blank_prefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (text[n] == '\r' || text[n] == '\n')) ++n;
  return n;
}

// Returns the offset just past the blank line, accepting LF or CRLF line ends: "a\r\n\r\n" gives
// 5. When resuming a search, `from` must not lie beyond the LF that ends the last header line, or
// a blank line that arrived in pieces is missed.
std::optional<size_t> find_head_end(std::string_view text, size_t from) {
  for (size_t nl = text.find('\n', from); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    size_t after = nl + 1;
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') return after + 1;
  }
  return std::nullopt;
}

RequestHead parse_head(std::string_view text) {
  RequestHead head;
  size_t at = 0;
  // An empty view means a blank line, while nullopt means the text has run out; the header loop
  // relies on the difference.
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
  // Rejects a line with fewer than two spaces, an empty method or an empty target. For "GET /a
  // HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0 || sp2 == sp1 + 1) {
    head.malformed = true;
  } else {
    head.method = head.request_line.substr(0, sp1);
    head.target = head.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.version = head.request_line.substr(sp2 + 1);
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") head.malformed = true;
  }
  while (auto line = next_line()) {
    if (line->empty()) break;
    const size_t colon = line->find(':');
    // No colon, an empty name, white space before the colon, or an obsolete folded line.
    if (colon == std::string_view::npos || colon == 0 || line->front() == ' ' ||
        line->front() == '\t' || (*line)[colon - 1] == ' ' || (*line)[colon - 1] == '\t') {
      head.malformed = true;
      // The bad line is dropped but parsing goes on, so later headers such as Connection can still
      // be read.
      continue;
    }
    head.headers.push_back({line->substr(0, colon), _trim(line->substr(colon + 1))});
  }
  return head;
}

BodyFraming body_framing(const RequestHead& head) {
  BodyFraming f;
  const bool has_te = head.has("Transfer-Encoding"), has_cl = head.has("Content-Length");
  if (has_te) {
    const auto codings = _items(head, "Transfer-Encoding");
    static constexpr std::array<std::string_view, 6> KNOWN = {"chunked", "gzip",     "x-gzip",
                                                              "deflate", "compress", "x-compress"};
    for (const auto& c : codings) {
      // Parameters (";q=...") are not allowed on these codings in a request either.
      if (std::none_of(KNOWN.begin(), KNOWN.end(), [&](auto k) { return same_name(c, k); })) {
        f.refusal = Refusal{501, "Transfer-Encoding '" + ascii_lower(c) + "' is not supported"};
        return f;
      }
    }
    const auto chunked_count = std::count_if(codings.begin(), codings.end(),
                                             [](auto c) { return same_name(c, "chunked"); });
    // Chunked must be the last coding and appear once, otherwise the body's end is unknown; a
    // Content-Length beside it would give a second, competing end. The empty test guards back().
    if (head.version == "HTTP/1.0" || has_cl || codings.empty() ||
        !same_name(codings.back(), "chunked") || chunked_count != 1) {
      f.refusal = Refusal{400, "Invalid Transfer-Encoding"};
      return f;
    }
    // Reached by lists such as "gzip, chunked": validly framed, but the inner coding is not
    // decoded here, hence 501 and not 400.
    if (codings.size() > 1) {
      f.refusal = Refusal{501, "Only the chunked Transfer-Encoding is supported"};
      return f;
    }
    f.kind = BodyFraming::Kind::CHUNKED;
    return f;
  }
  if (!has_cl) return f;
  std::optional<std::string_view> value;
  for (const auto& h : head.headers) {
    if (!same_name(h.name, "Content-Length")) continue;
    size_t start = 0;
    // The <= lets an empty value or a trailing comma yield one last empty item, which is refused
    // below.
    while (start <= h.value.size()) {
      const size_t comma = std::min(h.value.find(',', start), h.value.size());
      const auto item = _trim(h.value.substr(start, comma - start));
      // Repeats must match as text: "5, 5" passes, while "5, 6" and "05, 5" are refused.
      if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos ||
          (value && *value != item)) {
        f.refusal = Refusal{400, "Invalid Content-Length"};
        return f;
      }
      value = item;
      start = comma + 1;
    }
  }
  f.kind = BodyFraming::Kind::LENGTH;
  std::string_view digits = *value;
  // Leading zeros must not count towards the digit limit; "000" becomes empty and adds nothing to
  // the length.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // Any 18-digit number fits in uint64_t, so the sum below cannot overflow. Longer ones are only
  // flagged, and length is not computed.
  if (digits.size() > 18) {
    f.length_too_large = true;
  } else {
    for (const char c : digits) f.length = f.length * 10 + static_cast<uint64_t>(c - '0');
  }
  return f;
}

Refusal body_too_large(uint64_t limit) {
  return Refusal{413, "Request body too large (at most " + std::to_string(limit) + " bytes)"};
}

RequestDecision decide_request(const RequestHead& head, bool too_large, const BodyPolicy& policy) {
  RequestDecision d;
  if (too_large) {
    // 413 rather than 431: clients of this server treat every size refusal alike.
    d.refusal = Refusal{413, "Request header fields too large"};
    return d;
  }
  if (head.malformed) {
    d.refusal = Refusal{400, "Malformed request head"};
    return d;
  }
  d.framing = body_framing(head);
  d.refusal = d.framing.refusal;
  // Streamed routes skip this limit. A chunked body has no length to test yet; ChunkedDecoder
  // checks its size while decoding.
  if (!d.refusal && !policy.streamed && d.framing.kind == BodyFraming::Kind::LENGTH &&
      (d.framing.length_too_large || d.framing.length > policy.limit))
    d.refusal = body_too_large(policy.limit);
  return d;
}

// Meant for a failed status: everything except TOO_LARGE becomes 400.
Refusal chunked_refusal(ChunkedDecoder::Status status, uint64_t limit) {
  return status == ChunkedDecoder::Status::TOO_LARGE ? body_too_large(limit)
                                                     : Refusal{400, "Malformed chunked body"};
}

// Takes input up to and including a line's LF into line_ (without the line end). True when
// the line is complete; false when the input ran out or the line passed `cap` (then MALFORMED).
bool ChunkedDecoder::line_done(std::string_view& input, size_t& consumed, size_t cap) {
  const size_t nl = input.find('\n');
  const size_t take = nl == std::string_view::npos ? input.size() : nl;
  // line_ may hold a piece from an earlier feed, so the cap covers the whole line, including its
  // CR.
  if (line_.size() + take > cap) {
    status_ = Status::MALFORMED;
    return false;
  }
  line_.append(input.substr(0, take));
  const size_t used = nl == std::string_view::npos ? take : take + 1;
  input.remove_prefix(used);
  consumed += used;
  if (nl == std::string_view::npos) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// Consumes what it can and reports the count in step.consumed; the caller must offer the rest
// again. Bytes after the final blank line stay unconsumed, and once the status is no longer MORE
// further calls consume nothing.
ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view input, std::string* out,
                                          size_t max_out) {
  Step step;
  size_t given = 0;
  while (status_ == Status::MORE && !input.empty()) {
    switch (stage_) {
      case Stage::SIZE: {
        if (!line_done(input, step.consumed, MAX_CHUNK_LINE)) break;
        // Anything after ';' is a chunk extension and is ignored.
        const std::string_view size_text = _trim(std::string_view(line_).substr(0, line_.find(';')));
        // 15 hex digits stay below 2^60, so size cannot overflow.
        if (size_text.empty() || size_text.size() > 15 ||
            !std::all_of(size_text.begin(), size_text.end(), _hex_digit)) {
          status_ = Status::MALFORMED;
          break;
        }
        uint64_t size = 0;
        for (const char c : size_text) size = size * 16 + static_cast<uint64_t>(_hex_value(c));
        line_.clear();
        if (size == 0) {
          stage_ = Stage::TRAILER;
        } else if (size > limit_ - std::min(limit_, decoded_)) {
          status_ = Status::TOO_LARGE;
        } else {
          chunk_left_ = size;
          stage_ = Stage::DATA;
        }
        break;
      }
      case Stage::DATA: {
        // The output allowance is used up: return with status MORE, leaving the remaining data for
        // the next call.
        if (given >= max_out) {
          step.status = status_;
          return step;
        }
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>({chunk_left_, input.size(), max_out - given}));
        // With a null `out` the data is dropped but still counted.
        if (out) out->append(input.substr(0, take));
        input.remove_prefix(take);
        step.consumed += take;
        given += take;
        chunk_left_ -= take;
        decoded_ += take;
        if (chunk_left_ == 0) stage_ = Stage::DATA_END;
        break;
      }
      case Stage::DATA_END:
        // Only the line end may follow a chunk's data.
        if (!line_done(input, step.consumed, 1)) break;
        if (!line_.empty()) {
          status_ = Status::MALFORMED;
          break;
        }
        stage_ = Stage::SIZE;
        break;
      case Stage::TRAILER:
        // Trailer fields are dropped, up to the blank line.
        if (!line_done(input, step.consumed, MAX_HEAD_BYTES - std::min(trailer_bytes_, MAX_HEAD_BYTES)))
          break;
        if (line_.empty()) {
          status_ = Status::DONE;
          break;
        }
        trailer_bytes_ += line_.size() + 1;
        line_.clear();
        break;
    }
  }
  step.status = status_;
  return step;
}

}  // namespace tarnwick
