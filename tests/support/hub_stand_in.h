// A stand-in for the Hugging Face Hub on loopback, speaking the parts of its protocol that a
// model download uses: the revision description, resolve (small files answered directly with a
// git ETag, large ones redirected to a second server with X-Linked-Etag and X-Linked-Size),
// byte ranges. It can cut connections part-way and lie about a checksum.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarnwick::test {

inline std::string sha256_hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static const char* hex = "0123456789abcdef";
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class HubStandIn {
 public:
  // `files`: name -> contents of the one repository `repo` at commit `commit`. Files named in
  // `large` are stored "in LFS": redirected to the second server.
  HubStandIn(std::string repo, std::map<std::string, std::string> files, std::string commit = std::string(40, 'c'))
      : repo_(std::move(repo)), commit_(std::move(commit)), files_(std::move(files)) {
    cdn_ = std::make_unique<HttpTestServer>([this](httplib::Server& s) { cdn_routes(s); });
    hub_ = std::make_unique<HttpTestServer>([this](httplib::Server& s) { hub_routes(s); });
  }

  std::string endpoint() const { return hub_->base(); }
  const std::string& commit() const { return commit_; }

  // The next `times` downloads of a large file stop after sending `bytes` bytes and drop the
  // connection.
  void cut_after(size_t bytes, int times) {
    cut_bytes_ = bytes;
    cuts_left_ = times;
  }
  // Large files are announced with this SHA-256 instead of their own.
  void announce_wrong_checksum() { wrong_checksum_ = true; }
  // Large files are sent in 64 KiB pieces this far apart, so a download can be watched.
  void slow_down(std::chrono::milliseconds pause) { pause_ms_ = static_cast<int>(pause.count()); }
  // Every request is answered 503.
  void refuse_all() { refuse_ = true; }

  int large_body_requests() const { return large_requests_; }   // GETs of more than one byte
  std::string last_range() {
    std::lock_guard lock(mutex_);
    return last_range_;
  }
  int requests() const { return requests_; }

  static bool is_large(const std::string& name) { return name == "model.bin"; }

 private:
  std::string etag_of(const std::string& name) const {
    if (is_large(name)) return wrong_checksum_ ? std::string(64, 'a') : sha256_hex(files_.at(name));
    return sha256_hex(files_.at(name)).substr(0, 40);  // a git blob id looks like this
  }

  void hub_routes(httplib::Server& s) {
    s.Get(R"(/api/models/(.+)/revision/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (refuse_) return void(res.status = 503);
      if (req.matches[1].str() != repo_ || req.matches[2].str() != "main") return void(res.status = 404);
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& [name, _] : files_) siblings.push_back({{"rfilename", name}});
      siblings.push_back({{"rfilename", "README.md"}});
      res.set_content(nlohmann::json{{"id", repo_}, {"sha", commit_}, {"siblings", siblings}}.dump(),
                      "application/json");
    });
    s.Get(R"(/(.+)/resolve/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (refuse_) return void(res.status = 503);
      const std::string name = req.matches[3].str();
      if (req.matches[1].str() != repo_ || req.matches[2].str() != commit_ || !files_.count(name))
        return void(res.status = 404);
      if (is_large(name)) {
        res.status = 302;
        res.set_header("Location", cdn_->base() + "/blobs/" + name + "?signature=x");
        res.set_header("X-Linked-Etag", "\"" + etag_of(name) + "\"");
        res.set_header("X-Linked-Size", std::to_string(files_.at(name).size()));
        res.set_header("ETag", "W/\"redirect-etag\"");
        return;
      }
      res.set_header("ETag", "\"" + etag_of(name) + "\"");
      res.set_content(files_.at(name), "application/octet-stream");
    });
  }

  void cdn_routes(httplib::Server& s) {
    s.Get(R"(/blobs/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1].str();
      if (!files_.count(name)) return void(res.status = 404);
      // Ranges and checksums count stored bytes; a compressed answer would not match them.
      if (req.get_header_value("Accept-Encoding") != "identity") return void(res.status = 406);
      {
        std::lock_guard lock(mutex_);
        last_range_ = req.get_header_value("Range");
        if (last_range_ != "bytes=0-0") ++large_requests_;
      }
      res.set_header("ETag", "\"some-cdn-etag\"");
      const std::string* body = &files_.at(name);
      const bool cut = last_range() != "bytes=0-0" && cuts_left_.fetch_sub(1) > 0;
      const size_t cut_at = cut_bytes_;
      auto sent = std::make_shared<size_t>(0);
      const int pause = pause_ms_;
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, cut, cut_at, sent, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 size_t n = std::min<size_t>(length, 64 * 1024);
                                 if (cut) {
                                   if (*sent >= cut_at) return false;  // drops the connection
                                   n = std::min(n, cut_at - *sent);
                                 }
                                 sink.write(body->data() + offset, n);
                                 *sent += n;
                                 return true;
                               });
    });
  }

  std::string repo_, commit_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<HttpTestServer> cdn_, hub_;
  std::atomic<size_t> cut_bytes_{0};
  std::atomic<int> cuts_left_{0};
  std::atomic<bool> wrong_checksum_{false}, refuse_{false};
  std::atomic<int> large_requests_{0}, requests_{0}, pause_ms_{0};
  std::mutex mutex_;
  std::string last_range_;
};

}  // namespace tarnwick::test
