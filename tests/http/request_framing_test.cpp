// Framing decisions from tables: where a head ends, what it says, how its body is framed, and
// how chunked bodies decode, whole and in every split.
#include "app/http/request_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tarnwick;

namespace {

// Builds a complete head around the headers under test. Each header passed in must bring its own
// \r\n, since the last \r\n added here is meant as the blank line. With no headers the result is
// "POST /x HTTP/1.1\r\nHost: h\r\n\r\n".
std::string request(const std::string& headers, const std::string& line = "POST /x HTTP/1.1") {
  return line + "\r\nHost: h\r\n" + headers + "\r\n";
}

TEST(HeadEnd, FoundAfterTheBlankLineWhateverTheLineEnds) {
  struct Case {
    std::string text;
    std::optional<size_t> end;
  };
  // The end is the offset just past the blank line, where a body would start. The first request
  // line has 14 characters, so \r\n\r\n gives 18 and \n\n gives 16. In the third row 16 bytes of
  // request line, 5 of "A: b\n" and 2 of the blank line give 23, with "body" left over. A lone \r
  // at the end is not yet a blank line.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nA: b\n\r\nbody", 23},
      {"GET / HTTP/1.1\r\nA: b\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nA: b\r\n\r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_head_end(c.text), c.end) << c.text;
  // Going on from a scanned prefix finds the same end.
  const std::string text = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
  // The scan resumes two bytes before the prefix already seen, because the line end that comes
  // before the blank line may lie in that prefix. With 22 of the 24 bytes scanned it starts at 20
  // and still sees the whole \r\n\r\n.
  for (size_t from = 0; from + 2 <= text.size(); ++from)
    EXPECT_EQ(find_head_end(text, from > 2 ? from - 2 : 0), text.size()) << from;
  EXPECT_EQ(blank_prefix("\r\n\r\nGET"), 4u);
}

TEST(ParseHead, SplitsTheRequestAndRefusesAmbiguousLines) {
  // Spaces and tabs around the values are there to be trimmed, and "host" is looked up in another
  // case than it was sent. The path stops at the question mark, while the target keeps the query.
  const RequestHead head = parse_head("PATCH /api/x?y=1 HTTP/1.1\r\nHost:  h \r\nX-A:\t1\t\r\n\r\n");
  EXPECT_FALSE(head.malformed);
  EXPECT_EQ(head.method, "PATCH");
  EXPECT_EQ(head.target, "/api/x?y=1");
  EXPECT_EQ(head.path(), "/api/x");
  EXPECT_EQ(head.version, "HTTP/1.1");
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.value("host"), "h");
  EXPECT_EQ(head.value("X-A"), "1");

  struct Case {
    std::string name, text;
  };
  // A bad line sets the malformed flag and the head is still returned. "Content-Length : 5" must
  // not pass as either a length or an unknown header, since two readers choosing differently would
  // disagree on where the body ends. In "GET  HTTP/1.1" the two spaces enclose an empty target.
  const std::vector<Case> malformed = {
      {"space before a colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n"},
      {"tab before a colon", "GET / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nContent-Length 5\r\n\r\n"},
      {"empty name", "GET / HTTP/1.1\r\n: 5\r\n\r\n"},
      {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n"},
      {"request line without a version", "GET /\r\n\r\n"},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : malformed) EXPECT_TRUE(parse_head(c.text).malformed) << c.name;
}

TEST(ParseHead, ConnectionCloseEndsTheConnection) {
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to keep alive.
  // Options are read from a comma-separated list in any case, and close wins over a keep-alive
  // beside it.
  EXPECT_TRUE(parse_head(request("Connection: close\r\n")).wants_close());
  EXPECT_TRUE(parse_head(request("Connection: Keep-Alive, Close\r\n")).wants_close());
  EXPECT_FALSE(parse_head(request("")).wants_close());
  EXPECT_TRUE(parse_head(request("", "GET / HTTP/1.0")).wants_close());
  EXPECT_FALSE(parse_head(request("Connection: keep-alive\r\n", "GET / HTTP/1.0")).wants_close());
}

TEST(BodyFraming, EveryLengthAndCodingRule) {
  using Kind = BodyFraming::Kind;
  // An empty refused means the framing is accepted. The request line comes last with a default, so
  // only the HTTP/1.0 row has to give one.
  struct Case {
    std::string name, headers;
    Kind kind;
    uint64_t length;
    std::optional<int> refused;
    std::string line = "POST /x HTTP/1.1";
  };
  // Repeated lengths are accepted only when they agree: "2, 2" is 2, but "5, 6" is a 400. An
  // unknown coding is a 501 even after chunked. gzip before chunked is a 501 too, but gzip in last
  // place is a 400, because then nothing marks the end of the body.
  const std::vector<Case> cases = {
      {"no body", "", Kind::NONE, 0, std::nullopt},
      {"a length", "Content-Length: 5\r\n", Kind::LENGTH, 5, std::nullopt},
      {"zero", "Content-Length: 0\r\n", Kind::LENGTH, 0, std::nullopt},
      {"leading zeros", "Content-Length: 0005\r\n", Kind::LENGTH, 5, std::nullopt},
      {"equal copies", "Content-Length: 2\r\nContent-Length: 2\r\n", Kind::LENGTH, 2, std::nullopt},
      {"equal list", "Content-Length: 2, 2\r\n", Kind::LENGTH, 2, std::nullopt},
      {"negative", "Content-Length: -5\r\n", Kind::NONE, 0, 400},
      {"signed", "Content-Length: +5\r\n", Kind::NONE, 0, 400},
      {"hexadecimal", "Content-Length: 0x5\r\n", Kind::NONE, 0, 400},
      {"empty", "Content-Length: \r\n", Kind::NONE, 0, 400},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", Kind::NONE, 0, 400},
      {"list of lengths", "Content-Length: 5, 6\r\n", Kind::NONE, 0, 400},
      {"empty item", "Content-Length: 5,\r\n", Kind::NONE, 0, 400},
      {"chunked", "Transfer-Encoding: chunked\r\n", Kind::CHUNKED, 0, std::nullopt},
      {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", Kind::CHUNKED, 0, std::nullopt},
      {"empty item before", "Transfer-Encoding: ,chunked\r\n", Kind::CHUNKED, 0, std::nullopt},
      {"empty item after", "Transfer-Encoding: chunked,\r\n", Kind::CHUNKED, 0, std::nullopt},
      {"empty items around", "Transfer-Encoding: , chunked , \r\n", Kind::CHUNKED, 0, std::nullopt},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", Kind::NONE, 0, 501},
      {"unknown after chunked", "Transfer-Encoding: chunked, identity\r\n", Kind::NONE, 0, 501},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", Kind::NONE, 0, 400},
      {"chunked in two headers",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Kind::NONE, 0, 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", Kind::NONE, 0, 501},
      {"gzip and chunked in two headers",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Kind::NONE, 0, 501},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", Kind::NONE, 0, 400},
      {"only gzip", "Transfer-Encoding: gzip\r\n", Kind::NONE, 0, 400},
      {"empty coding", "Transfer-Encoding: \r\n", Kind::NONE, 0, 400},
      {"only commas", "Transfer-Encoding: ,\r\n", Kind::NONE, 0, 400},
      {"with a parameter", "Transfer-Encoding: chunked;q=1\r\n", Kind::NONE, 0, 501},
      {"both framings", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Kind::NONE, 0, 400},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", Kind::NONE, 0, 400,
       "POST /x HTTP/1.0"},
  };
  for (const auto& c : cases) {
    const std::string text = request(c.headers, c.line);
    const RequestHead head = parse_head(text);
    // The refusals in the table have to come from body_framing, so each head must first parse
    // cleanly.
    ASSERT_FALSE(head.malformed) << c.name;
    const BodyFraming f = body_framing(head);
    EXPECT_EQ(f.refusal ? std::optional<int>(f.refusal->status) : std::nullopt, c.refused)
        << c.name;
    // The kind and length of a refused row are only fillers and are not compared.
    if (c.refused) continue;
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.length, c.length) << c.name;
  }
  // This number does not fit in 64 bits. It has to be flagged, not wrapped to some small length,
  // and still count as a body, so that the size check can answer it with 413 as the next test
  // expects.
  const BodyFraming absurd =
      body_framing(parse_head(request("Content-Length: 99999999999999999999999\r\n")));
  EXPECT_TRUE(absurd.length_too_large);
  EXPECT_TRUE(absurd.has_body());
}

TEST(DecideRequest, SizeLimitsComeBeforeTheBody) {
  // Both policies carry the limit 100 and differ only in the streamed flag, so a length of 101 is
  // refused under one and accepted under the other.
  const BodyPolicy small{100, false, 0}, streamed{100, true, 0};
  struct Case {
    std::string name, text;
    // The caller decides this and passes it in; it is not worked out from the text. The "head too
    // large" row has a short, valid head, so its 413 comes from the flag alone.
    bool too_large;
    BodyPolicy policy;
    std::optional<int> refused;
  };
  const std::vector<Case> cases = {
      {"within the limit", request("Content-Length: 100\r\n"), false, small, std::nullopt},
      {"over the limit", request("Content-Length: 101\r\n"), false, small, 413},
      {"absurd length", request("Content-Length: 99999999999999999999999\r\n"), false, small, 413},
      {"streamed bodies have their own limit", request("Content-Length: 101\r\n"), false,
       streamed, std::nullopt},
      {"head too large", request(""), true, small, 413},
      {"malformed head", request("Bad Header\r\n"), false, small, 400},
      {"framing refusal", request("Transfer-Encoding: xchunked\r\n"), false, small, 501},
      {"chunked is measured as it is decoded", request("Transfer-Encoding: chunked\r\n"), false,
       small, std::nullopt},
  };
  for (const auto& c : cases) {
    const RequestDecision d = decide_request(parse_head(c.text), c.too_large, c.policy);
    EXPECT_EQ(d.refusal ? std::optional<int>(d.refusal->status) : std::nullopt, c.refused)
        << c.name;
  }
}

struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  size_t consumed;
};

// Feeds the input in pieces until the decoder gives a verdict or the input runs out. A piece must
// be at least 1, otherwise no byte would be handed over and the loop could not advance.
Decoded decode(const std::string& input, uint64_t limit, size_t piece) {
  ChunkedDecoder d(limit);
  Decoded out{ChunkedDecoder::Status::MORE, "", 0};
  while (out.consumed < input.size() && out.status == ChunkedDecoder::Status::MORE) {
    const size_t n = std::min(piece, input.size() - out.consumed);
    const auto step = d.feed(std::string_view(input).substr(out.consumed, n), &out.body);
    out.consumed += step.consumed;
    out.status = step.status;
    // No output cap is passed here, so a decoder that leaves part of its piece unread has reached
    // a verdict, and the rest is not fed to it.
    if (step.consumed < n) break;
  }
  return out;
}

TEST(ChunkedDecoder, DecodesTheSameWholeOrInPieces) {
  using S = ChunkedDecoder::Status;
  struct Case {
    std::string name, input;
    S status;
    std::string body;
    uint64_t limit = 1000;
  };
  // Sizes are hexadecimal: "10" asks for 16 bytes, so "abc" is handed out and more is awaited. The
  // limit is tested at the size line: with limit 10, 5 + 6 = 11 fails before any of " world" comes
  // out, while 5 + 5 passes. The size fffffffffffffff is still read as a number and fails on the
  // limit, but 1000000000000000 is already malformed.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", S::DONE, "hello world"},
      {"extensions", "5;ext=1\r\nhello\r\n0;last\r\n\r\n", S::DONE, "hello"},
      {"capital hex", "A\r\n0123456789\r\n0\r\n\r\n", S::DONE, "0123456789"},
      {"bare line feeds", "5\nhello\n0\n\n", S::DONE, "hello"},
      {"trailers dropped", "5\r\nhello\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", S::DONE, "hello"},
      {"spaces around the size", "5 \r\nhello\r\n0\r\n\r\n", S::DONE, "hello"},
      {"stops at the body's end", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", S::DONE, "a"},
      {"no end yet", "5\r\nhello\r\n0\r\n", S::MORE, "hello"},
      {"cut in the data", "10\r\nabc", S::MORE, "abc"},
      {"bad size", "zz\r\n", S::MALFORMED, ""},
      {"empty size", "\r\nhello\r\n", S::MALFORMED, ""},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", S::MALFORMED, ""},
      {"size too long to hold", "1000000000000000\r\n", S::MALFORMED, ""},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", S::MALFORMED, "hel"},
      {"no line end after the data", "5\r\nhelloX\r\n", S::MALFORMED, "hello"},
      {"size line too long", "5;" + std::string(MAX_CHUNK_LINE, 'e') + "\r\n", S::MALFORMED, ""},
      {"over the limit", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", S::TOO_LARGE, "hello", 10},
      {"exactly the limit", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", S::DONE, "helloworld", 10},
      {"huge size past the limit", "fffffffffffffff\r\n", S::TOO_LARGE, ""},
  };
  for (const auto& c : cases) {
    // Pieces of one byte cut between every \r and \n and inside every size; 2, 3 and 7 move the
    // cuts elsewhere. The decoder therefore has to keep its state between feeds.
    for (size_t piece : {c.input.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      if (piece == 0) continue;
      const Decoded d = decode(c.input, c.limit, piece);
      EXPECT_EQ(d.status, c.status) << c.name << " in pieces of " << piece;
      EXPECT_EQ(d.body, c.body) << c.name << " in pieces of " << piece;
    }
  }
  // Whatever follows the body is left for the next request.
  const std::string next = "GET / HTTP/1.1\r\n";
  const Decoded d = decode("1\r\na\r\n0\r\n\r\n" + next, 1000, 1000);
  // The body takes 3 bytes for "1\r\n", 3 for "a\r\n", 3 for "0\r\n" and 2 for the blank line.
  EXPECT_EQ(d.consumed, 11u);
}

TEST(ChunkedDecoder, HandsOutAtMostWhatIsAskedFor) {
  ChunkedDecoder d(1000);
  const std::string input = "a\r\n0123456789\r\n0\r\n\r\n";
  std::string out;
  // The whole input is offered, but only 4 of the 10 data bytes may come out. MORE here means the
  // output is full, not that input is lacking.
  auto step = d.feed(input, &out, 4);
  EXPECT_EQ(out, "0123");
  EXPECT_EQ(step.status, ChunkedDecoder::Status::MORE);
  size_t used = step.consumed;
  // The caller goes on from the first unread byte. Output is appended to the same string, so
  // "456789" joins "0123".
  step = d.feed(std::string_view(input).substr(used), &out, 100);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(step.status, ChunkedDecoder::Status::DONE);
  // The two counts must add up to the 20 bytes of input, so nothing is skipped or read twice.
  EXPECT_EQ(used + step.consumed, input.size());
  EXPECT_EQ(d.decoded(), 10u);
}

}  // namespace
