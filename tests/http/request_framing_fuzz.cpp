// libFuzzer target over the framing decisions: any bytes as a request on a connection. Checks
// that nothing crashes or reads out of bounds, that a chunked body decodes the same in any
// split, never past its limit, and survives being written out again in the plainest form (as
// the transport hands streamed bodies on), and that an accepted framing obeys its rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/http/request_framing.h"

using namespace tarnwick;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "framing invariant broken: %s\n", what);
  std::abort();
}

struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  size_t consumed = 0;
};

Decoded decode(std::string_view input, uint64_t limit, size_t piece, size_t max_out) {
  ChunkedDecoder d(limit);
  Decoded out{ChunkedDecoder::Status::MORE, {}, 0};
  while (out.consumed < input.size() && out.status == ChunkedDecoder::Status::MORE) {
    const size_t n = std::min(piece, input.size() - out.consumed);
    const auto step = d.feed(input.substr(out.consumed, n), &out.body, max_out);
    check(step.consumed <= n, "consumed more than given");
    out.consumed += step.consumed;
    out.status = step.status;
    // Stopped short of the input without a verdict only when the output was full.
    if (step.consumed < n && step.status == ChunkedDecoder::Status::MORE) continue;
    if (step.consumed < n) break;
  }
  check(out.body.size() == d.decoded(), "decoded count");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 17;
  const bool streamed = data[1] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string_view text = input.substr(blank_prefix(input));
  const auto end = find_head_end(text);
  const bool too_large = !end || *end > MAX_HEAD_BYTES;
  if (end) check(*end <= text.size(), "head end past the text");
  const std::string_view head_text = end ? text.substr(0, *end) : text.substr(0, MAX_HEAD_BYTES);
  const RequestHead head = parse_head(head_text);
  const BodyPolicy policy{4096, streamed, 0};
  const RequestDecision decision = decide_request(head, too_large, policy);
  if (decision.refusal) {
    const int s = decision.refusal->status;
    check(s == 400 || s == 413 || s == 501, "refusal status");
    return 0;
  }
  check(end.has_value() && !head.malformed, "accepted an unfinished or malformed head");

  const BodyFraming& f = decision.framing;
  if (f.kind == BodyFraming::Kind::CHUNKED) {
    check(!head.has("Content-Length"), "chunked next to a length");
    check(head.version == "HTTP/1.1", "chunked on HTTP/1.0");
  }
  if (f.kind == BodyFraming::Kind::LENGTH && !streamed)
    check(!f.length_too_large && f.length <= policy.limit, "length past the limit accepted");
  if (f.kind != BodyFraming::Kind::CHUNKED) return 0;

  const std::string_view body = text.substr(*end);
  const uint64_t limit = streamed ? UINT64_MAX : policy.limit;
  const Decoded whole = decode(body, limit, body.size() + 1, SIZE_MAX);
  const Decoded split = decode(body, limit, piece, 1 + data[0] % 5);
  check(whole.status == split.status, "status differs by split");
  check(whole.body == split.body, "body differs by split");
  // Where the body ends (what is left is the next request); after a fault nothing more is read.
  if (whole.status == ChunkedDecoder::Status::DONE)
    check(whole.consumed == split.consumed, "body end differs by split");
  check(whole.body.size() <= limit, "decoded past the limit");
  if (whole.status == ChunkedDecoder::Status::DONE) {
    // Written out again in pieces, as a streamed body is handed on, it reads the same.
    std::string again;
    for (size_t at = 0; at < whole.body.size(); at += piece) {
      const size_t n = std::min(piece, whole.body.size() - at);
      char line[32];
      const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
      again.append(line, static_cast<size_t>(len)).append(whole.body, at, n).append("\r\n");
    }
    again += "0\r\n\r\n";
    const Decoded round = decode(again, UINT64_MAX, again.size() + 1, SIZE_MAX);
    check(round.status == ChunkedDecoder::Status::DONE && round.body == whole.body &&
              round.consumed == again.size(),
          "re-chunked body reads differently");
  }
  return 0;
}
