// The server's socket calls (app/platform/net.h) on real loopback sockets: waits and the
// signal that interrupts them, receives and sends that never wait, the listening socket's
// options, closing and addresses. The same cases hold for the POSIX calls and for Winsock.
#include "app/platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
using socklen = int;
const net::Socket NO_SOCKET = INVALID_SOCKET;
void close_raw(net::Socket s) { closesocket(s); }
#else
using socklen = socklen_t;
const net::Socket NO_SOCKET = -1;
void close_raw(net::Socket s) { close(s); }
#endif

class Winsock : public testing::Environment {
 public:
  void SetUp() override {
#ifdef _WIN32
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
  }
};
const auto* const _winsock = testing::AddGlobalTestEnvironment(new Winsock);

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

bool bind_to(net::Socket s, int port) {
  const sockaddr_in a = loopback(port);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

net::Socket new_socket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// A listening socket on 127.0.0.1 (port 0: any free one), as the server makes it.
struct Listener {
  net::Socket s = new_socket();
  int port = -1;
  explicit Listener(int wanted = 0) {
    net::allow_quick_rebind(s);
    if (!bind_to(s, wanted)) return;
    net::lengthen_listen_queue(s);
    std::string ip;
    net::local_address(s, ip, port);
  }
  ~Listener() {
    if (s != NO_SOCKET) close_raw(s);
  }
};

// Both ends of one loopback connection.
struct Connection {
  net::Socket client = NO_SOCKET, server = NO_SOCKET;
  explicit Connection(const Listener& l) {
    client = new_socket();
    const sockaddr_in a = loopback(l.port);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept(l.s, nullptr, nullptr);
  }
  ~Connection() {
    if (client != NO_SOCKET) close_raw(client);
    if (server != NO_SOCKET) close_raw(server);
  }
};

long long send_all(net::Socket s, const std::string& text) {
  return ::send(s, text.data(), static_cast<int>(text.size()), 0);
}

template <typename F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Net, ReceiveNeverWaitsAndSeesDataThenTheEnd) {
  Listener l;
  ASSERT_GT(l.port, 0);
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  char buf[64];
  EXPECT_LT(time_of([&] { EXPECT_EQ(net::receive(c.server, buf, sizeof buf), net::AGAIN); }), 500ms);
  EXPECT_EQ(net::wait_readable(c.server, 50), net::Wait::TIMEOUT);

  ASSERT_EQ(send_all(c.client, "hello"), 5);
  EXPECT_EQ(net::wait_readable(c.server, 5000), net::Wait::READY);
  ASSERT_EQ(net::receive(c.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(net::receive(c.server, buf, sizeof buf), net::AGAIN);

  close_raw(c.client);
  c.client = NO_SOCKET;
  EXPECT_EQ(net::wait_readable(c.server, 5000), net::Wait::READY);
  EXPECT_EQ(net::receive(c.server, buf, sizeof buf), 0);
}

TEST(Net, SendNeverWaitsWhenThePeerDoesNotRead) {
  Listener l;
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  const std::string block(64 * 1024, 'x');
  long long total = 0, last = 0;
  // Fills every buffer between the two ends; each call returns at once.
  for (int i = 0; i < 10000 && (last = net::send_now(c.server, block.data(), block.size())) > 0; ++i)
    total += last;
  EXPECT_EQ(last, net::AGAIN);
  EXPECT_GT(total, 0);
  EXPECT_EQ(net::wait_writable(c.server, 100), net::Wait::TIMEOUT);

  // Room again once the peer reads.
  std::vector<char> sink(1 << 20);
  long long drained = 0;
  while (drained < total) {
    const auto got = ::recv(c.client, sink.data(), static_cast<int>(sink.size()), 0);
    ASSERT_GT(got, 0);
    drained += got;
    if (net::wait_writable(c.server, 0) == net::Wait::READY) break;
  }
  EXPECT_EQ(net::wait_writable(c.server, 5000), net::Wait::READY);
  EXPECT_GT(net::send_now(c.server, block.data(), block.size()), 0);
}

TEST(Net, SendToAPeerThatHasGoneFails) {
  Listener l;
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  net::close_socket(c.client);
  c.client = NO_SOCKET;
  long long sent = 0;
  // The first sends may still be buffered; the peer's reset makes a later one fail.
  for (int i = 0; i < 100 && (sent = net::send_now(c.server, "x", 1)) != net::FAILED; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, net::FAILED);
}

TEST(Net, ASignalWakesEveryWaitUntilLowered) {
  Listener l;
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  net::Signal signal;
  ASSERT_TRUE(signal.usable());
  EXPECT_EQ(net::wait_readable(c.server, 50, &signal), net::Wait::TIMEOUT);

  // Raised from another thread while two waits are under way: both wake, long before their time.
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (net::wait_readable(c.server, 20000, &signal) == net::Wait::SIGNALLED) ++woken;
    });
  std::this_thread::sleep_for(200ms);
  const auto waited = time_of([&] {
    signal.set(true);
    for (auto& t : waiters) t.join();
  });
  EXPECT_EQ(woken, 2);
  EXPECT_LT(waited, 5000ms);

  // Stays raised, and raising again changes nothing; one lowering lowers it.
  EXPECT_EQ(net::wait_readable(c.server, 5000, &signal), net::Wait::SIGNALLED);
  signal.set(true);
  signal.set(false);
  EXPECT_EQ(net::wait_readable(c.server, 50, &signal), net::Wait::TIMEOUT);
  signal.set(false);
  EXPECT_EQ(net::wait_readable(c.server, 50, &signal), net::Wait::TIMEOUT);

  // Data to read wins over a raised signal.
  signal.set(true);
  ASSERT_EQ(send_all(c.client, "x"), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net::wait_readable(c.server, 5000, &signal), net::Wait::READY);
  signal.set(false);
}

TEST(Net, AListeningPortIsOursAloneButFreeAgainAtOnceWhenClosed) {
  int port = -1;
  {
    Listener first;
    ASSERT_GT(first.port, 0);
    port = first.port;
    // Another program (with the same options) cannot bind the port while we listen.
    const net::Socket second = new_socket();
    net::allow_quick_rebind(second);
    EXPECT_FALSE(bind_to(second, port));
    close_raw(second);
    // A connection that we close first leaves the port's side of it in TIME_WAIT.
    Connection c(first);
    ASSERT_NE(c.server, NO_SOCKET);
    net::close_socket(c.server);
    c.server = NO_SOCKET;
    char byte;
    ::recv(c.client, &byte, 1, 0);  // our end's close has arrived
  }
  // A restart binds the same port straight away.
  Listener again(port);
  EXPECT_EQ(again.port, port);
}

TEST(Net, AddressesOfBothEnds) {
  Listener l;
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  std::string ip;
  int port = 0;
  net::local_address(c.server, ip, port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, l.port);
  int client_port = 0;
  net::local_address(c.client, ip, client_port);
  net::peer_address(c.server, ip, port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, client_port);

  const net::Socket unconnected = new_socket();
  net::peer_address(unconnected, ip, port);
  EXPECT_EQ(port, -1);
  close_raw(unconnected);
}

TEST(Net, ClosingEndsTheStreamForThePeer) {
  Listener l;
  Connection c(l);
  ASSERT_NE(c.server, NO_SOCKET);
  net::close_socket(c.server);
  c.server = NO_SOCKET;
  EXPECT_EQ(net::wait_readable(c.client, 5000), net::Wait::READY);
  char byte;
  EXPECT_EQ(net::receive(c.client, &byte, 1), 0);
}

}  // namespace
