// A real httplib server on a loopback port, running on its own thread for the life of the
// object. Routes are added by the callback before the server starts listening.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::test {

template <class ServerType = httplib::Server>
class BasicHttpTestServer {
 public:
  template <class... Args>
  explicit BasicHttpTestServer(const std::function<void(ServerType&)>& routes, Args&&... args)
      : server_(std::forward<Args>(args)...) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~BasicHttpTestServer() {
    server_.stop();
    thread_.join();
  }
  BasicHttpTestServer(const BasicHttpTestServer&) = delete;
  BasicHttpTestServer& operator=(const BasicHttpTestServer&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  ServerType server_;
  int port_ = 0;
  std::thread thread_;
};

using HttpTestServer = BasicHttpTestServer<httplib::Server>;

}  // namespace tarnwick::test
