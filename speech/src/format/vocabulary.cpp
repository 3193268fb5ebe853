// Vocabulary: special-token ids, languages and byte-level decoding.
#include <array>
#include <unordered_map>

#include "speech/whisper.h"

namespace tarnwick::speech {

namespace {

// Byte-level BPE writes every byte as a printable character: bytes that are printable in
// Latin-1 stand for themselves, the other 68 map to U+0100 onwards in byte order.
const std::array<int, 512>& char_to_byte() {
  static const std::array<int, 512> table = [] {
    std::array<int, 512> t{};
    t.fill(-1);
    auto printable = [](int b) {
      return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    int next = 256;
    for (int b = 0; b < 256; ++b) t[printable(b) ? b : next++] = b;
    return t;
  }();
  return table;
}

// Decodes one UTF-8 code point at s[i]; returns -1 when the bytes are not one.
int next_code_point(const std::string& s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  int cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string token_to_bytes(const std::string& token) {
  const auto& map = char_to_byte();
  std::string out;
  size_t i = 0;
  while (i < token.size()) {
    const size_t start = i;
    const int cp = next_code_point(token, i);
    if (cp >= 0 && cp < static_cast<int>(map.size()) && map[cp] >= 0)
      out.push_back(static_cast<char>(map[cp]));
    else
      out.append(token, start, i - start);  // not a byte-level character: keep as written
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `consumed` set to the bytes that form
// the longest valid-looking start (each such start becomes one U+FFFD, as decoders do).
size_t utf8_sequence(const std::string& s, size_t i, size_t& consumed) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return 0;
    consumed = k + 1;
  }
  return static_cast<size_t>(len);
}

std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t consumed = 0;
    const size_t n = utf8_sequence(s, i, consumed);
    if (n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

}  // namespace

Vocabulary::Vocabulary(std::vector<std::string> tokens, const std::string& origin)
    : tokens_(std::move(tokens)) {
  if (!find("<|endoftext|>")) tokens_.push_back("<|endoftext|>");
  auto require = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (auto id = find(name)) return *id;
    throw ModelError(origin + ": the vocabulary has no " + *names.begin() + " token");
  };
  ids_.eot = require({"<|endoftext|>"});
  ids_.sot = require({"<|startoftranscript|>"});
  ids_.translate = require({"<|translate|>"});
  ids_.transcribe = require({"<|transcribe|>"});
  ids_.sot_lm = require({"<|startoflm|>"});
  ids_.sot_prev = require({"<|startofprev|>"});
  ids_.no_speech = require({"<|nospeech|>", "<|nocaptions|>"});
  ids_.no_timestamps = require({"<|notimestamps|>"});
  ids_.timestamp_begin = ids_.no_timestamps + 1;
  ids_.timestamp_end = size() - 1;
  if (ids_.timestamp_begin > ids_.timestamp_end)
    throw ModelError(origin + ": the vocabulary has no timestamp tokens after <|notimestamps|>");

  // Older converters marked multilingual vocabularies by size alone; newer ones by the empty
  // token that multilingual BPE ranks contain.
  multilingual_ = find("").has_value() || size() >= 51865;

  for (int id = ids_.sot + 1; id < ids_.translate; ++id) {
    const std::string& t = tokens_[id];
    if (t.size() > 4 && t.compare(0, 2, "<|") == 0 && t.compare(t.size() - 2, 2, "|>") == 0)
      languages_.emplace_back(t.substr(2, t.size() - 4), id);
  }

  bytes_.resize(static_cast<size_t>(ids_.eot));
  for (int id = 0; id < ids_.eot; ++id) bytes_[id] = token_to_bytes(tokens_[id]);
}

const std::string& Vocabulary::token(int id) const {
  if (id < 0 || id >= size())
    throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary of " +
                            std::to_string(size()));
  return tokens_[id];
}

std::optional<int> Vocabulary::find(std::string_view token) const {
  for (size_t i = 0; i < tokens_.size(); ++i)
    if (tokens_[i] == token) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<int> Vocabulary::language(std::string_view code) const {
  for (const auto& [c, id] : languages_)
    if (c == code) return id;
  return std::nullopt;
}

std::string Vocabulary::token_bytes(int id) const {
  if (id < 0 || id >= size())
    throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary of " +
                            std::to_string(size()));
  return id < ids_.eot ? bytes_[id] : std::string();
}

std::string Vocabulary::decode(std::span<const int32_t> ids) const {
  std::string raw;
  for (int32_t id : ids)
    if (id >= 0 && id < ids_.eot) raw += bytes_[id];
  return valid_utf8(raw);
}

}  // namespace tarnwick::speech
