#include "app/static_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <httplib.h>

#include "app/http_server.h"
#include "app/platform/file_handle.h"
#include "app/utils/ascii.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Bytes read from disk per step of a response; the same order as the socket's send buffer.
constexpr size_t CHUNK_BYTES = 64 * 1024;

// The URL path as the client sent it (before percent-decoding) hides nothing dangerous, and
// the decoded one climbs nowhere.
bool _acceptable(const httplib::Request& req, const std::string& relative) {
  const std::string raw = ascii_lower(req.target.substr(0, req.target.find('?')));
  for (const char* encoded : {"%2f", "%5c", "%00"})
    if (raw.find(encoded) != std::string::npos) return false;
  if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

struct OpenedFile {
  platform::FileHandle file;
  platform::FileInfo info;
  std::string name;  // the name whose extension gives the Content-Type
};

std::optional<OpenedFile> _open_file(const fs::path& root, const std::string& relative,
                                     StaticMode mode) {
  OpenedFile f;
  f.file = platform::open_beneath(root, relative);
  f.name = relative;
  auto info = f.file ? f.file.info() : std::nullopt;
  if (!info) return std::nullopt;
  if (info->directory && mode == StaticMode::INDEX_PAGES) {
    std::string index = relative;
    if (!index.empty() && index.back() != '/') index += '/';
    index += "index.html";
    f.file = platform::open_beneath(root, index);
    f.name = index;
    info = f.file ? f.file.info() : std::nullopt;
    if (!info) return std::nullopt;
  }
  if (!info->regular) return std::nullopt;
  f.info = *info;
  return f;
}

std::string _etag(const platform::FileInfo& info) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(info.size),
                static_cast<unsigned long long>(info.modified_ns));
  return buf;
}

std::string _trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool _etag_listed(const std::string& header, const std::string& etag) {
  size_t start = 0;
  while (start <= header.size()) {
    const size_t end = std::min(header.find(',', start), header.size());
    std::string tag = _trim(header.substr(start, end - start));
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

// A decimal byte position. Numbers too long to hold are well-formed too: they saturate, which
// puts them past the end of any file.
std::optional<uint64_t> _parse_count(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::string digits = s.substr(std::min(s.find_first_not_of('0'), s.size()));
  if (digits.size() > 18) return UINT64_MAX;
  return digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool satisfiable = true;
};

// One "bytes=" range against a file of `size` bytes. No value: answer the whole file (no
// Range, several ranges, another unit, or a range that is not well-formed, such as 5-1; a
// server may ignore those). Only a well-formed range that starts past the end is unsatisfiable.
std::optional<ByteRange> _parse_range(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string spec = _trim(header.substr(prefix.size()));
  const size_t dash = spec.find('-');
  if (spec.find(',') != std::string::npos || dash == std::string::npos) return std::nullopt;
  const std::string a = _trim(spec.substr(0, dash)), b = _trim(spec.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last n bytes
    const auto n = _parse_count(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  const auto first = _parse_count(a);
  const auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : _parse_count(b);
  if (!first || !last || *last < *first) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

// Streams bytes [offset, offset + length) of the file. Never throws: the library calls it
// outside any handler's exception boundary. A short read (the file shrank) ends the response.
void _stream(httplib::Response& res, platform::FileHandle handle, uint64_t offset, uint64_t length,
             const std::string& type) {
  auto file = std::make_shared<platform::FileHandle>(std::move(handle));
  res.set_content_provider(
      static_cast<size_t>(length), type,
      [file, offset](size_t at, size_t remaining, httplib::DataSink& sink) {
        char buf[CHUNK_BYTES];
        const size_t want = std::min(remaining, sizeof buf);
        std::error_code ec;
        const size_t n = file->read_at(offset + at, buf, want, ec);
        if (ec || n == 0) return false;
        return sink.write(buf, n);
      });
}

}  // namespace

std::string content_type_for(const fs::path& name) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".vtt", "text/vtt; charset=utf-8"},
  };
  auto it = TYPES.find(ascii_lower(name.extension().string()));
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

void serve_static(const httplib::Request& req, httplib::Response& res, const fs::path& root,
                  const std::string& relative, StaticMode mode) {
  std::optional<OpenedFile> f;
  if (_acceptable(req, relative)) f = _open_file(root, relative, mode);
  if (!f) {
    if (mode == StaticMode::INDEX_PAGES) {
      if (auto page = _open_file(root, "404.html", StaticMode::FILES_ONLY)) {
        const auto size = static_cast<uint64_t>(page->info.size);
        res.status = 404;
        if (size > 0) _stream(res, std::move(page->file), 0, size, content_type_for("404.html"));
        return;
      }
    }
    res.status = 404;
    return;
  }

  const auto size = static_cast<uint64_t>(f->info.size);
  const std::string type = content_type_for(f->name);
  const std::string etag = _etag(f->info);
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");
  // Revalidate every time: a trimmed clip is rendered again under the same name.
  res.set_header("Cache-Control", "no-cache");

  if (req.has_header("If-None-Match") && _etag_listed(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }

  std::optional<ByteRange> range;
  const bool range_applies =
      !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
  if (req.has_header(RANGE_HEADER) && range_applies)
    range = _parse_range(req.get_header_value(RANGE_HEADER), size);

  if (range && !range->satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (range) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                        std::to_string(range->last) + "/" + std::to_string(size));
    _stream(res, std::move(f->file), range->first, range->last - range->first + 1, type);
    return;
  }
  res.status = 200;
  if (size == 0) {
    res.set_header("Content-Type", type);
    return;
  }
  _stream(res, std::move(f->file), 0, size, type);
}

}  // namespace tarnwick
