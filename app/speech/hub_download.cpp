/*
 * Downloads a model snapshot over HTTP into the hub's cache layout. download_hub_snapshot drives
 * it: it lists the repository's files at one commit, learns each file's size and ETag, fetches the
 * blobs that are absent, then links them into the snapshot and, for main, writes the ref. All
 * requests go through fetch_chain, which follows redirects itself and carries exceptions from the
 * callbacks back to its caller. One mutex serialises whole downloads; a second, held briefly,
 * guards the progress figures, so the time left can be asked for from another thread meanwhile.
 */
#include "app/speech/hub_download.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/url.h"
#include "app/platform/environment.h"
#include "app/utils/ascii.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Commits and ETags sent by the server become file and folder names, so they must pass this test
// as well as repository names. Without slashes and without a leading dot, a part can neither be
// ".." nor step into another folder.
bool is_plain_part(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.size() > 96) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool is_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

using Url = HttpUrl;

// A redirect's Location or the endpoint setting as an address, or nullopt with the reason.
std::optional<Url> parse_url(const std::string& text, std::string* why = nullptr) {
  // Turns the parser's exception into an empty result, because a bad redirect ends a chain quietly
  // while a bad endpoint setting needs the reason for its message.
  try {
    return parse_http_url(text);
  } catch (const UrlError& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// A redirect's Location against the address that gave it.
std::optional<Url> resolve_location(const Url& base, const std::string& location) {
  if (location.empty()) return std::nullopt;
  if (ascii_lower(location.substr(0, 7)) == "http://" ||
      ascii_lower(location.substr(0, 8)) == "https://")
    return parse_url(location);
  Url next = base;
  // This must come before the single-slash case, which would match too: "//cdn/x" names another
  // host and takes only the scheme of the base.
  if (location.rfind("//", 0) == 0) return parse_url((base.https ? "https:" : "http:") + location);
  if (location.front() == '/') {
    next.target = location;
  } else {
    // The query is cut first because it may contain slashes of its own. With base "/a/b?p=x/y" and
    // location "c", the path is "/a/b", its folder "/a/" and the result "/a/c".
    const std::string path = base.target.substr(0, base.target.find('?'));
    next.target = path.substr(0, path.rfind('/') + 1) + location;
  }
  return next;
}

// Makes a client for one host and port; fetch_chain needs a new one for each hop, since a redirect
// may change either of them or the scheme.
std::unique_ptr<httplib::ClientImpl> make_client(const Url& u, std::chrono::milliseconds timeout) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (u.https)
    client = std::make_unique<httplib::SSLClient>(u.host, u.port);
  else
    client = std::make_unique<httplib::ClientImpl>(u.host, u.port);
  if (!client->is_valid()) throw HubError("the TLS client could not be set up");
  client->set_connection_timeout(timeout);
  client->set_read_timeout(timeout);
  client->set_write_timeout(timeout);
  client->set_follow_location(false);  // followed here, so the hub's own headers are seen
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (u.https) client->enable_server_certificate_verification(true);
#endif
  client->set_default_headers({{"User-Agent", "Tarnwick"}});
  return client;
}

// The hub quotes its ETags, and a proxy may mark them weak.
std::string bare_etag(std::string e) {
  // The weak mark goes first, as it stands outside the quotes: W/"abc" becomes "abc" in quotes,
  // then abc. The result can then serve as a blob's file name.
  if (e.rfind("W/", 0) == 0) e = e.substr(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

// Nineteen digits at most: the largest such number, just under 10^19, still fits 64 bits (about
// 1.8 * 10^19), so stoull cannot overflow. Signs, spaces and "*" are refused by the digit test.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::nullopt;
  return std::stoull(text);
}

constexpr int MAX_REDIRECTS = 10;

// What one request chain (the hops of its redirects) ended with.
struct Fetched {
  // Stays 0 when no hop was answered. After a redirect whose next hop failed it still holds the
  // redirect's status, so error has to be looked at first.
  int status = 0;
  httplib::Headers final_headers;
  std::string linked_etag, first_etag;  // the hub's headers, as first seen along the chain
  std::optional<std::uint64_t> linked_size;
  httplib::Error error = httplib::Error::Success;
  std::exception_ptr stopped;  // what the receiver threw
};

// GETs `url` following redirects (to any host) by hand, sending `headers` on every hop; the
// final 2xx answer's body goes to `receive` (which may be empty: the body is then kept in
// `body`).
Fetched fetch_chain(const Url& start, const httplib::Headers& headers,
                    const std::function<void(const httplib::Response&)>& on_head,
                    const std::function<void(const char*, size_t)>& receive, std::string* body,
                    std::chrono::milliseconds timeout) {
  Fetched out;
  Url url = start;
  // Bytes as stored: sizes, ranges and checksums all count those, and the client would
  // otherwise ask for (and silently undo) compression.
  httplib::Headers sent = headers;
  sent.emplace("Accept-Encoding", "identity");
  // Hop 0 is the first request, so up to eleven are sent. When the last of them is again a
  // redirect, the chain ends with its 3xx status, which the callers treat as a failure.
  for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
    auto client = make_client(url, timeout);
    bool deliver = false;
    const httplib::Result r = client->Get(
        url.target, sent,
        [&](const httplib::Response& head) {
          // Bodies of redirects and error pages are read but dropped, so they cannot end up in a
          // model file or a listing.
          deliver = head.status >= 200 && head.status < 300;
          // The first hop that has the header wins: the hub states these on its redirect, and the
          // host that finally serves the file may send an ETag of its own.
          if (!head.get_header_value("X-Linked-Etag").empty() && out.linked_etag.empty())
            out.linked_etag = bare_etag(head.get_header_value("X-Linked-Etag"));
          if (!head.get_header_value("ETag").empty() && out.first_etag.empty())
            out.first_etag = bare_etag(head.get_header_value("ETag"));
          if (!out.linked_size)
            out.linked_size = parse_size(head.get_header_value("X-Linked-Size"));
          if (deliver && on_head) {
            try {
              on_head(head);
            } catch (...) {
              // The exception is kept here and the transfer cancelled by returning false, so that
              // it does not unwind through the HTTP library; callers rethrow it once the chain has
              // returned.
              out.stopped = std::current_exception();
              return false;
            }
          }
          return true;
        },
        [&](const char* data, size_t n) {
          if (!deliver) return true;
          try {
            if (receive)
              receive(data, n);
            else if (body)
              body->append(data, n);
          } catch (...) {
            out.stopped = std::current_exception();
            return false;
          }
          return true;
        });
    // Checked before the result, because cancelling also makes the client report an error, which
    // would hide the real cause.
    if (out.stopped) return out;
    if (!r) {
      out.error = r.error();
      return out;
    }
    out.status = r->status;
    out.final_headers = r->headers;
    if (r->status >= 300 && r->status < 400 && r->has_header("Location")) {
      const auto next = resolve_location(url, r->get_header_value("Location"));
      // A Location that cannot be used ends the chain with the redirect's status as its outcome.
      if (!next) return out;
      url = *next;
      continue;
    }
    return out;
  }
  return out;
}

std::string describe_error(const Fetched& f, const std::string& what) {
  if (f.error != httplib::Error::Success)
    return what + " failed: " + httplib::to_string(f.error);
  return what + " was answered with status " + std::to_string(f.status);
}

// Reads the file in 1 MiB blocks, so a model of several gigabytes never has to fit in memory, and
// returns 64 lowercase hex digits. Callers comparing against an ETag must lower its case first.
std::string sha256_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw HubError("cannot read " + p.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw HubError("SHA-256 is not available");
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count, so gcount
    // is used before the loop tests the stream again.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Only bad() tells of a read error here; fail() is also set by an ordinary end of file.
  if (in.bad()) throw HubError("cannot read " + p.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa3 gives "a3".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A missing file counts as empty, which lets the resume logic treat "never started" and "nothing
// arrived" alike.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// snapshots/<commit>/<name> pointing at the blob: a relative link as the hub's client makes,
// else a hard link, else a copy (file systems and systems without symbolic links).
void link_into_snapshot(const fs::path& blob, const fs::path& snapshot_file) {
  std::error_code ec;
  fs::create_directories(snapshot_file.parent_path(), ec);
  const fs::path tmp = snapshot_file.string() + ".linking";
  // A link left by an interrupted run would make the creation below fail.
  fs::remove(tmp, ec);
  ec.clear();
  // The target is resolved from the link's own folder, snapshots/<commit>, so two steps up lead to
  // the repository folder. Being relative, it survives a move of the whole cache.
  fs::create_symlink(fs::path("..") / ".." / "blobs" / blob.filename(), tmp, ec);
  if (ec) {
    ec.clear();
    fs::create_hard_link(blob, tmp, ec);
  }
  if (ec) {
    ec.clear();
    fs::copy_file(blob, tmp, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) throw HubError("cannot write " + snapshot_file.string() + ": " + ec.message());
  // The link is made under a temporary name and renamed, so an existing entry, such as a dangling
  // link, is replaced in one step.
  fs::rename(tmp, snapshot_file, ec);
  if (ec) throw HubError("cannot write " + snapshot_file.string() + ": " + ec.message());
}

// Writes beside the target and renames, so that a reader sees either the old text or the new one.
// The inner block closes the stream before the rename.
void write_text(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw HubError("cannot write " + p.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) throw HubError("cannot write " + p.string() + ": " + ec.message());
}

// What _describe_files learned about one file. An empty etag means the snapshot already holds it:
// such a file counts towards the total but is neither fetched nor linked.
struct RemoteFile {
  std::string name;
  Url url;
  std::string etag;  // the blob's name in the cache
  std::uint64_t size = 0;
  bool checksum = false;  // etag is a SHA-256 (large files)
};

// Held for a whole download, because two at once could write to the same .incomplete file. It is
// separate from rate_mutex so that asking for the time left does not wait for the download.
std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

// The running download's figures, for the time-left estimate.
struct Rate {
  bool active = false;
  std::chrono::steady_clock::time_point began;
  std::uint64_t done_at_start = 0, done = 0, total = 0;
};
std::mutex rate_mutex;
Rate rate;  // guarded by rate_mutex

// Clears the figures however the download ends.
struct RateScope {
  RateScope() {
    std::lock_guard lock(rate_mutex);
    rate = Rate{};
  }
  ~RateScope() {
    std::lock_guard lock(rate_mutex);
    rate = Rate{};
  }
};

// The first call only sets the baseline: bytes present before it are left out of the rate, which
// would otherwise look far too fast after a resume. The lock is released before the caller's
// progress callback runs, so that callback may ask for the time left.
void note_progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(rate_mutex);
  if (!rate.active) {
    rate.active = true;
    rate.began = std::chrono::steady_clock::now();
    rate.done_at_start = done;
  }
  rate.done = done;
  rate.total = total;
}

}  // namespace

// Several names may share a repository: "large" is large-v3 and "turbo" is large-v3-turbo. The
// table is built once and lives until the program ends, so the reference may be kept.
const std::vector<WhisperSize>& whisper_sizes() {
  // Download sizes as the repositories hold them (float16 weights, tokenizer and vocabulary).
  static const std::vector<WhisperSize> sizes = {
      {"tiny", "Systran/faster-whisper-tiny", 77},
      {"tiny.en", "Systran/faster-whisper-tiny.en", 77},
      {"base", "Systran/faster-whisper-base", 147},
      {"base.en", "Systran/faster-whisper-base.en", 147},
      {"small", "Systran/faster-whisper-small", 486},
      {"small.en", "Systran/faster-whisper-small.en", 486},
      {"medium", "Systran/faster-whisper-medium", 1532},
      {"medium.en", "Systran/faster-whisper-medium.en", 1532},
      {"large-v1", "Systran/faster-whisper-large-v1", 3090},
      {"large-v2", "Systran/faster-whisper-large-v2", 3090},
      {"large-v3", "Systran/faster-whisper-large-v3", 3090},
      {"large", "Systran/faster-whisper-large-v3", 3090},
      {"distil-small.en", "Systran/faster-distil-whisper-small.en", 334},
      {"distil-medium.en", "Systran/faster-distil-whisper-medium.en", 791},
      {"distil-large-v2", "Systran/faster-distil-whisper-large-v2", 1512},
      {"distil-large-v3", "Systran/faster-distil-whisper-large-v3", 1512},
      {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo", 1620},
      {"turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo", 1620},
  };
  return sizes;
}

// A name with a slash is accepted on its form alone; whether the repository exists shows only when
// the hub is asked.
std::optional<std::string> whisper_hub_repo(const std::string& name) {
  if (is_hub_repo_name(name)) return name;
  for (const WhisperSize& size : whisper_sizes())
    if (name == size.name) return std::string(size.repo);
  return std::nullopt;
}

bool is_hub_repo_name(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  // A second slash fails as well: "a/b/c" splits into "a" and "b/c", and the latter is not a plain
  // part.
  return is_plain_part(text.substr(0, slash)) && is_plain_part(text.substr(slash + 1));
}

std::string hub_endpoint() {
  std::string e = "https://huggingface.co";
  // A variable set to nothing counts as unset.
  if (auto v = platform::environment_variable("HF_ENDPOINT"); v && !v->empty()) e = *v;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::optional<double> hub_download_seconds_left() {
  std::lock_guard lock(rate_mutex);
  if (!rate.active) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rate.began).count();
  const double bytes = static_cast<double>(rate.done - rate.done_at_start);
  // Under two seconds, or before any new byte, the rate would be noise or a division by zero.
  if (seconds < 2.0 || bytes <= 0) return std::nullopt;
  // With 100 bytes at the start, 300 now, 700 in all and 10 seconds gone, 400 bytes remain at 20 a
  // second, which gives 20 seconds. The min keeps the unsigned subtraction from wrapping.
  return static_cast<double>(rate.total - std::min(rate.done, rate.total)) * seconds / bytes;
}

fs::path hub_repo_dir(const fs::path& hub_dir, const std::string& repo) {
  std::string name = "models--" + repo;
  // The search goes on behind the two dashes just put in: "models--org/name" becomes
  // "models--org--name".
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2))
    name.replace(at, 1, "--");
  return hub_dir / name;
}

// Compares whole names, so a file in a subfolder such as "x/model.bin" is left out, and the listed
// names can be appended to the snapshot path as they are.
bool is_whisper_model_file(const std::string& name) {
  return name == "model.bin" || name == "config.json" || name == "tokenizer.json" ||
         name == "preprocessor_config.json" || name == "vocabulary.json" || name == "vocabulary.txt";
}

namespace {

// One snapshot's download: where it comes from, which repository, and how to fetch.
struct HubRequest {
  // The references borrow from download_hub_snapshot's arguments and locals, so a request must not
  // outlive that call.
  const Url& endpoint;
  std::string prefix;  // the endpoint's own path, without a trailing slash
  const std::string& repo;
  std::string where;   // "the Hugging Face Hub at <endpoint>", for messages
  const HubFetch& fetch;

  Url url(const std::string& path) const {
    Url u = endpoint;
    // An endpoint with a path of its own keeps it: with prefix "/hf", "/api/models" becomes
    // "/hf/api/models".
    u.target = prefix + path;
    return u;
  }
};

// The commit of the revision asked for, and the model's files in it (model.bin last: a small
// file's trouble shows before gigabytes are spent). Throws HubError for a repository the hub
// does not have or that is not a converted Whisper model.
std::pair<std::string, std::vector<std::string>> _list_model(const HubRequest& r) {
  const std::string& repo = r.repo;
  const std::string& where = r.where;
  std::string listing;
  const Fetched answer = fetch_chain(r.url("/api/models/" + repo + "/revision/" + r.fetch.revision),
                                     {}, {}, {}, &listing, r.fetch.timeout);
  if (answer.stopped) std::rethrow_exception(answer.stopped);
  if (answer.status == 401 || answer.status == 403 || answer.status == 404)
    throw HubError(where + " has no model " + repo + " (status " + std::to_string(answer.status) + ")");
  if (answer.status != 200) throw HubError(describe_error(answer, "asking " + where + " for " + repo));
  // With exceptions turned off, broken JSON gives a discarded value, which fails the is_object
  // test below.
  const nlohmann::json info = nlohmann::json::parse(listing, nullptr, false);
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string())
    throw HubError(where + " gave an answer for " + repo + " that is not a model description");
  const std::string commit = info["sha"].get<std::string>();
  // The commit becomes a folder name and part of each file's address. Fetching by commit rather
  // than by revision keeps the files consistent if the branch moves meanwhile.
  if (!is_plain_part(commit)) throw HubError(where + " named an unusable commit for " + repo);
  std::vector<std::string> names;
  if (info.contains("siblings") && info["siblings"].is_array())
    for (const auto& s : info["siblings"])
      if (s.is_object() && s.contains("rfilename") && s["rfilename"].is_string() &&
          is_whisper_model_file(s["rfilename"].get<std::string>()))
        names.push_back(s["rfilename"].get<std::string>());
  const auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (!has("model.bin") || !has("config.json") || (!has("vocabulary.json") && !has("vocabulary.txt")))
    throw HubError(repo + " is not a converted Whisper model (it lacks model.bin, config.json or a vocabulary)");
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "model.bin"; });
  return {commit, names};
}

// What each file is, from the resolve answer's headers (a request for its first byte); a file
// already in `snapshot` keeps its size and an empty etag.
std::vector<RemoteFile> _describe_files(const HubRequest& r, const std::string& commit,
                                        const std::vector<std::string>& names,
                                        const fs::path& snapshot) {
  const std::string& repo = r.repo;
  const std::string& where = r.where;
  std::error_code ec;
  std::vector<RemoteFile> files;
  for (const std::string& name : names) {
    RemoteFile f;
    f.name = name;
    f.url = r.url("/" + repo + "/resolve/" + commit + "/" + name);
    // A link whose blob has been deleted does not count as a file, so that file is fetched again.
    if (fs::is_regular_file(snapshot / name, ec)) {  // follows the link: a blob is there
      f.size = file_size_or_zero(snapshot / name);
      f.etag.clear();
      files.push_back(f);
      continue;
    }
    // An ordinary GET for one byte brings the headers the real download will get, redirects
    // included; the empty receiver drops the body.
    const Fetched head = fetch_chain(f.url, {{"Range", "bytes=0-0"}}, {}, [](const char*, size_t) {},
                                     nullptr, r.fetch.timeout);
    if (head.stopped) std::rethrow_exception(head.stopped);
    if (head.status != 200 && head.status != 206)
      throw HubError(describe_error(head, "fetching " + name + " of " + repo + " from " + where));
    f.etag = !head.linked_etag.empty() ? head.linked_etag : head.first_etag;
    // This also refuses an empty ETag, which would otherwise be taken for the mark of a file
    // already in the snapshot.
    if (!is_plain_part(f.etag))
      throw HubError(where + " gave no usable ETag for " + name + " of " + repo);
    // For an ETag of another form the size is the only check made.
    f.checksum = f.etag.size() == 64 && is_hex(f.etag);
    std::optional<std::uint64_t> size = head.linked_size;
    if (!size) {
      // 206: "bytes 0-0/<size>"; 200: the whole length.
      const std::string range = httplib::detail::get_header_value(head.final_headers, "Content-Range", 0, "");
      // The length of a 206 body is that of the requested part, here one byte, so Content-Length
      // is trusted only with a 200.
      if (const size_t slash = range.rfind('/'); slash != std::string::npos)
        size = parse_size(range.substr(slash + 1));
      else if (head.status == 200)
        size = parse_size(httplib::detail::get_header_value(head.final_headers, "Content-Length", 0, ""));
    }
    if (!size) throw HubError(where + " gave no size for " + name + " of " + repo);
    f.size = *size;
    files.push_back(f);
  }
  return files;
}

// Fetches `f` into `blob` through its partial name, resuming what an earlier try left, with
// up to fetch.attempts tries; `on_bytes` gets the bytes of it on disk as they grow. The blob
// appears whole and checked, or not at all. Throws HubError saying what went wrong last.
void _fetch_blob(const HubRequest& r, const RemoteFile& f, const fs::path& blob,
                 const std::function<void(std::uint64_t)>& on_bytes) {
  const std::string& repo = r.repo;
  const std::string& where = r.where;
  std::error_code ec;
  const fs::path partial = blob.string() + ".incomplete";
  std::string last_problem;
  for (int attempt = 0; attempt < std::max(1, r.fetch.attempts); ++attempt) {
    // The pause grows with each try: 200 ms, then 400 ms, up to one second before the sixth.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    std::uint64_t have = file_size_or_zero(partial);
    // More bytes than the file has cannot be the beginning of it, so start over.
    if (have > f.size) {
      fs::remove(partial, ec);
      have = 0;
    }
    // An earlier run may have stopped between the last byte and the rename; go straight to the
    // checks. An empty file is still requested, since a missing partial also measures 0 and there
    // would be nothing to rename.
    if (have == f.size && f.size > 0) break;
    std::ofstream out;
    bool failed_write = false;
    const Fetched got = fetch_chain(
        f.url, have > 0 ? httplib::Headers{{"Range", "bytes=" + std::to_string(have) + "-"}} : httplib::Headers{},
        [&](const httplib::Response& head) {
          // A server that ignores Range sends the whole file: start again.
          const bool resumed = head.status == 206;
          if (!resumed) have = 0;
          // Opened only once a 2xx answer is there, so a refused or failed request leaves the
          // earlier part untouched. With 500 bytes on disk the request says "bytes=500-", and a
          // 206 answer is appended to them.
          out.open(partial, std::ios::binary | (resumed ? std::ios::app : std::ios::trunc));
          if (!out) throw HubError("cannot write " + partial.string());
        },
        [&](const char* data, size_t n) {
          if (!out.write(data, static_cast<std::streamsize>(n))) {
            failed_write = true;
            throw HubError("cannot write " + partial.string() + " (is the disk full?)");
          }
          have += n;
          on_bytes(have);
        },
        nullptr, r.fetch.timeout);
    // Closing flushes the stream's buffer, so the sizes measured below include the last bytes
    // written.
    out.close();
    // A full disk or a callback that stops the download is not retried; the partial file stays for
    // a later call.
    if (got.stopped) std::rethrow_exception(got.stopped);
    if (failed_write) throw HubError("cannot write " + partial.string());
    if (got.status == 416) {
      fs::remove(partial, ec);  // the part on disk does not belong to this file
      last_problem = "the hub refused to resume " + f.name;
      continue;
    }
    // A clean answer with another status is final, whereas a connection error falls through to the
    // next try.
    if (got.error == httplib::Error::Success && got.status != 200 && got.status != 206)
      throw HubError(describe_error(got, "fetching " + f.name + " of " + repo + " from " + where));
    last_problem = describe_error(got, "fetching " + f.name + " of " + repo + " from " + where);
    // The size on disk decides, not how the connection ended: an error after the last byte does no
    // harm.
    if (file_size_or_zero(partial) >= f.size) break;
  }
  const std::uint64_t got_size = file_size_or_zero(partial);
  if (got_size != f.size) {
    // A partial that is too long could never be resumed and is removed; one that is too short is
    // kept.
    if (got_size > f.size) fs::remove(partial, ec);
    throw HubError(got_size < f.size ? last_problem + " (" + std::to_string(got_size) + " of " +
                                           std::to_string(f.size) + " bytes arrived; the next try resumes)"
                                     : f.name + " of " + repo + " arrived longer than the hub said");
  }
  // The checksum covers the whole file, including parts from earlier runs. Removing a damaged one
  // matters, because its size is right and the next call would otherwise skip the fetch and fail
  // here again.
  if (f.checksum && sha256_of_file(partial) != ascii_lower(f.etag)) {
    fs::remove(partial, ec);
    throw HubError(f.name + " of " + repo + " arrived damaged (its SHA-256 does not match the hub's); it was discarded");
  }
  fs::rename(partial, blob, ec);
  if (ec) throw HubError("cannot write " + blob.string() + ": " + ec.message());
}

}  // namespace

fs::path download_hub_snapshot(const std::string& repo, const fs::path& hub_dir, const HubFetch& fetch) {
  if (!is_hub_repo_name(repo)) throw HubError("\"" + repo + "\" is not a Hugging Face repository name");
  if (hub_dir.empty()) throw HubError("there is no Hugging Face cache folder (neither HF_HOME nor HOME is set)");
  std::string why;
  const auto endpoint = parse_url(fetch.endpoint, &why);
  if (!endpoint)
    throw HubError("the hub address \"" + fetch.endpoint + "\" is not an http:// or https:// URL: " + why);
  // The paths added later begin with a slash, so a target of "/" has to become empty.
  std::string prefix = endpoint->target;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  // Taken after the argument checks, so a bad name or address fails at once instead of waiting for
  // a running download.
  const std::lock_guard one_at_a_time(download_mutex());
  const fs::path repo_dir = hub_repo_dir(hub_dir, repo);
  const HubRequest request{*endpoint, prefix, repo, "the Hugging Face Hub at " + fetch.endpoint, fetch};

  const auto [commit, names] = _list_model(request);
  const fs::path snapshot = repo_dir / "snapshots" / commit;
  const fs::path blobs = repo_dir / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) throw HubError("cannot make the folder " + blobs.string() + ": " + ec.message());
  const std::vector<RemoteFile> files = _describe_files(request, commit, names, snapshot);

  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size;
  for (const auto& f : files)
    if (f.etag.empty() || fs::is_regular_file(blobs / f.etag, ec)) done += f.size;
  // Declared after the requests for listing and headers, so their time does not lower the measured
  // rate; its destructor clears the figures on an exception too.
  const RateScope rate_scope;
  const auto report = [&](std::uint64_t now) {
    note_progress(now, total);
    if (fetch.on_progress) fetch.on_progress(now, total);
  };
  report(done);

  for (const RemoteFile& f : files) {
    if (f.etag.empty()) continue;  // in the snapshot already
    const fs::path blob = blobs / f.etag;
    // The blob is named by its ETag, so content shared with another commit is found here and not
    // fetched again.
    if (!fs::is_regular_file(blob, ec))
      _fetch_blob(request, f, blob, [&](std::uint64_t have) { report(done + have); });
    done += f.size;
    report(done);
  }

  // Published whole: every link once every blob is complete, then the ref.
  for (const RemoteFile& f : files)
    if (!f.etag.empty()) link_into_snapshot(blobs / f.etag, snapshot / f.name);
  // Only main gets a ref; for another revision the caller has just the returned path.
  if (fetch.revision == "main") write_text(repo_dir / "refs" / "main", commit);
  return snapshot;
}

}  // namespace tarnwick
