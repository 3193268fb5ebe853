// The launcher, run as the real program in packaged mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_fixture.h"

using namespace tarnwick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The refused shutdown and its 1500 ms wait come before the log is read, which also gives the
// access lines time to arrive, since each is written after its answer. The final shutdown() must
// return 0, so the refusal has to leave the program able to end normally.
TEST(Launcher, ServesInPackagedModeAndLogsEveryRequest) {
  test::PackagedTarnwick app;
  app.start();
  // Data directory under LOCALAPPDATA, created with its working directories and the database.
  for (const char* name : {"uploads", "outputs", "work"})
    EXPECT_TRUE(fs::is_directory(app.data_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(app.data_dir() / "pellmoor.db"));

  auto c = app.client();
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  // Comparing parsed JSON makes spacing and key order irrelevant.
  EXPECT_EQ(nlohmann::json::parse(health->body), nlohmann::json({{"status", "ok"}}));
  auto missing = c.Get("/api/jobs/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A refused shutdown does nothing.
  auto refused = c.Post("/api/shutdown", {{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // An accepted shutdown ends the process about half a second after its answer, so 1500 ms is long
  // enough for one started by mistake to show.
  EXPECT_FALSE(app.wait_exit(1500ms).has_value()) << "a cross-site post shut the program down";

  const std::string log = app.server_log();
  EXPECT_NE(log.find("\"GET /api/health HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /api/jobs/nope HTTP/1.1\" 404"), std::string::npos) << log;
  EXPECT_NE(log.find("\"POST /api/shutdown HTTP/1.1\" 403"), std::string::npos) << log;
  EXPECT_EQ(app.shutdown(), 0);
}

TEST(Launcher, ShutdownEndsTheProcessWithCodeZeroAboutHalfASecondAfterTheAnswer) {
  test::PackagedTarnwick app;
  app.start();
  auto res = app.client().Post("/api/shutdown");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"status", "shutting down"}}));
  // Still running at 300 ms means the exit is delayed and does not cut off the answer.
  EXPECT_FALSE(app.wait_exit(300ms).has_value());
  // The wait is longer than the 3 s limit below, so the two failures stay apart: an exit after 4 s
  // yields a code but breaks the limit, one after 6 s yields no code.
  const auto code = app.wait_exit(5s);
  const auto elapsed = std::chrono::steady_clock::now() - answered;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(elapsed, 3s);
  // Its own access line made it to the log before the end.
  EXPECT_NE(app.server_log().find("\"POST /api/shutdown HTTP/1.1\" 200"), std::string::npos);
}

TEST(Launcher, ACrashLeavesItsLineAndEverythingBeforeItInTheLog) {
  test::PackagedTarnwick app;
  app.start();
  ASSERT_TRUE(app.client().Get("/api/jobs"));
  // The access line follows the answer; once it is in the file, a crash must not lose it.
  for (int i = 0; i < 500 && app.server_log().find("GET /api/jobs ") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ::kill(app.pid(), SIGSEGV);
  const auto code = app.wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  // SIGSEGV is 11 on Linux, so this expects 139, the shell convention for death by a signal.
  EXPECT_EQ(*code, 128 + SIGSEGV);
  const std::string log = app.server_log();
  const size_t request = log.find("\"GET /api/jobs HTTP/1.1\" 200");
  const size_t crash = log.find("Fatal signal 11");
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing crash line would satisfy the order check.
  ASSERT_NE(request, std::string::npos) << log;
  ASSERT_NE(crash, std::string::npos) << log;
  EXPECT_LT(request, crash);
}

// The Start-menu entry starts the program with --open-browser: the page opens once the program
// answers, and a second start while it runs only opens the page again and ends.
TEST(Launcher, OpenBrowserShowsThePageAndASecondStartOnlyShowsItAgain) {
  test::PackagedTarnwick app;
  const fs::path bin = app.root() / "bin";
  const fs::path opened = app.root() / "opened.txt";
  test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The stub's directory goes first to win the lookup; the rest of PATH stays so that other
  // commands are still found.
  const std::string path = "PATH=" + bin.string() + ":" + std::getenv("PATH");
  // Polls for up to 10 s (1000 times 10 ms) until at least count complete lines exist. It returns
  // the whole text, so an extra opening shows up as a mismatch, and after a timeout the caller's
  // comparison prints whatever was there.
  auto opened_lines = [&](size_t count) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = fs::exists(opened) ? test::read_file(opened) : "";
      if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(count)) return text;
      std::this_thread::sleep_for(10ms);
    }
    return fs::exists(opened) ? test::read_file(opened) : "";
  };
  app.set_arguments({"--open-browser"});
  app.start({path});
  EXPECT_EQ(opened_lines(1), "http://127.0.0.1:8000/\n");

  const std::string exe = (app.bundle_dir() / "tarnwick").string();
  // The second start needs the first one's data directory, because its message is looked for in
  // app's server log below.
  const std::string data = "LOCALAPPDATA=" + (app.root() / "localappdata").string();
  EXPECT_EQ(test::run_command({"env", data, path, exe, "--open-browser"}), 0);
  EXPECT_EQ(opened_lines(2), "http://127.0.0.1:8000/\nhttp://127.0.0.1:8000/\n");
  EXPECT_TRUE(app.running());
  EXPECT_NE(app.server_log().find("Tarnwick already runs on http://127.0.0.1:8000/"),
            std::string::npos)
      << app.server_log();
  // Without the option a second start is the error it always was; an unknown option is
  // refused before anything starts.
  EXPECT_EQ(test::run_command({"env", data, path, exe}), 1);
  EXPECT_EQ(test::run_command({"env", data, path, exe, "--open-browsr"}), 2);
  // Two lines already exist, so this returns at once; it shows that neither failed start had added
  // a third by then.
  EXPECT_EQ(opened_lines(2), "http://127.0.0.1:8000/\nhttp://127.0.0.1:8000/\n");
  EXPECT_EQ(app.shutdown(), 0);
}

TEST(Launcher, StartUpFailuresAreLoggedAndEndTheProcessWithAnError) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string logged;  // in server.log
  };
  const std::vector<Case> cases = {
      {"unsupported database", {"DATABASE_URL=postgresql://localhost/x"}, "Unsupported database_url"},
      {"unopenable database", {"DATABASE_URL=sqlite:////nonexistent/dir/x.db"}, "cannot open database"},
  };
  for (const auto& c : cases) {
    test::PackagedTarnwick app;
    // These starts never become ready, so the test waits for the exit instead.
    app.start(c.env, /*wait_until_ready=*/false);
    const auto code = app.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_NE(*code, 0) << c.name;
    const std::string log = app.server_log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("Application startup failed"), std::string::npos) << c.name << "\n" << log;
  }
}

TEST(Launcher, ATakenPortIsLoggedAndEndsTheProcessWithAnError) {
  test::PackagedTarnwick app;
  // Hold the port the way another program would.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(test::PACKAGED_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Taken before bind, so that a program started by another test cannot be holding the port at
  // that moment.
  app.lock_port();  // no other test of ours uses 8000 from here on
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "port 8000 is in use by something else";
  ::listen(fd, 1);
  app.start({}, /*wait_until_ready=*/false);
  // The socket stays open until the program has ended; closing it sooner could free the port and
  // let the start succeed.
  const auto code = app.wait_exit(30s);
  ::close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(app.server_log().find("127.0.0.1:8000"), std::string::npos) << app.server_log();
}

TEST(Launcher, ABadSettingStopsStartUpNamingTheField) {
  test::PackagedTarnwick app;
  app.start({"ENERGY_STD_THRESHOLD=loud"}, /*wait_until_ready=*/false);
  const auto code = app.wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  // The search is case-sensitive: the lower-case field name must appear, and an echo of the
  // upper-case variable would not match.
  EXPECT_NE(app.console_log().find("energy_std_threshold"), std::string::npos) << app.console_log();
}

}  // namespace
