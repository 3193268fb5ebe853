#include "app/utils/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/utils/media_probe.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::message_of;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_scratch_settings(dir_.path()); }

  TempDir dir_;
};

TEST_F(ProcessTest, FailureMessageHasCommandAndStderrTail) {
  // A pattern whose every 4000-character slice is different from its neighbours.
  auto pattern = [](size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i) + ',';
    s.resize(size);
    return s;
  };
  for (size_t size : {size_t(0), size_t(25), size_t(4000), size_t(4001), size_t(100000)}) {
    SCOPED_TRACE(size);
    const fs::path content = dir_ / "stderr content.txt";
    test::write_file(content, pattern(size));
    const std::vector<std::string> cmd{"sh", "-c", "cat \"$1\" >&2; echo ignored; exit 3", "sh",
                                       content.string()};
    const std::string msg = message_of<FFmpegError>([&] { run(cmd); });
    const std::string all = pattern(size);
    const std::string tail = all.substr(all.size() - std::min<size_t>(size, 4000));
    EXPECT_EQ(msg, "Command failed (3): sh -c cat \"$1\" >&2; echo ignored; exit 3 sh " +
                       content.string() + "\n" + tail);
  }
}

TEST_F(ProcessTest, FailureMessageIsValidUtf8CountedInCharacters) {
  // Raw bytes from a tool (a Latin-1 tag, say) must not reach the store or the JSON answers,
  // and cutting the tail must not split a character.
  std::string err = "\xff";
  for (int i = 0; i < 4500; ++i) err += "\xc3\xa9";  // é
  err += "\xfe" "end";
  const fs::path content = dir_ / "err.bin";
  test::write_file(content, err);
  const std::string msg = message_of<FFmpegError>(
      [&] { run({"sh", "-c", "cat \"$1\" >&2; exit 1", "caf\xe9", content.string()}); });

  std::string tail;
  for (int i = 0; i < 3996; ++i) tail += "\xc3\xa9";
  tail += "\xef\xbf\xbd" "end";
  EXPECT_EQ(msg, "Command failed (1): sh -c cat \"$1\" >&2; exit 1 caf\xef\xbf\xbd " +
                     content.string() + "\n" + tail);
}

TEST_F(ProcessTest, RealFfmpegFailureNamesTheArgumentsAsPassed) {
  const fs::path missing = dir_ / "my holiday video.mp4";
  const std::vector<std::string> cmd{"ffmpeg", "-hide_banner", "-i", missing.string(), "-f",
                                     "null", "-"};
  const std::string msg = message_of<FFmpegError>([&] { run(cmd); });
  EXPECT_EQ(msg.rfind("Command failed (1): ffmpeg -hide_banner -i " + missing.string() +
                          " -f null -\n",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
}

TEST_F(ProcessTest, MissingProgramIsASystemErrorNotAnFFmpegError) {
  for (const std::string program : {"tarnwick-no-such-tool", "/nonexistent/bin/ffmpeg"}) {
    SCOPED_TRACE(program);
    try {
      run({program, "-version"});
      ADD_FAILURE() << "no exception";
    } catch (const FFmpegError& e) {
      ADD_FAILURE() << "FFmpegError: " << e.what();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(e.what()).find("cannot start " + program), std::string::npos);
    }
  }
  settings.ffprobe_path = "tarnwick-no-such-ffprobe";
  EXPECT_THROW(get_duration_seconds(dir_ / "x.mp4"), std::system_error);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream gets 4 MiB in alternating chunks, far beyond a pipe's buffer: reading one
  // stream to its end before the other would leave both processes waiting forever.
  const std::string script =
      "import sys\n"
      "out, err = sys.stdout.buffer, sys.stderr.buffer\n"
      "for i in range(64):\n"
      "    out.write(bytes([65 + i % 26]) * 65536); out.flush()\n"
      "    err.write(b'%06d' % i * 10923); err.flush()\n"
      "sys.exit(int(sys.argv[1]))\n";
  std::string expected_out;
  std::string expected_err;
  for (int i = 0; i < 64; ++i) {
    expected_out.append(65536, char(65 + i % 26));
    char num[8];
    std::snprintf(num, sizeof num, "%06d", i);
    for (int k = 0; k < 10923; ++k) expected_err += num;
  }

  EXPECT_EQ(run({"/usr/bin/python3", "-c", script, "0"}), expected_out);

  const std::string msg =
      message_of<FFmpegError>([&] { run({"/usr/bin/python3", "-c", script, "2"}); });
  EXPECT_EQ(msg.substr(msg.size() - 4001), "\n" + expected_err.substr(expected_err.size() - 4000));
}

TEST_F(ProcessTest, StreamedOutputArrivesInOrderAndASinkThatThrowsEndsTheTool) {
  // 8 MiB of numbered lines, far beyond the pipe's buffer.
  const std::string script =
      "import sys\n"
      "for i in range(400000): sys.stdout.write('%020d\\n' % i)\n";
  std::string got;
  size_t pieces = 0;
  run_streaming({"/usr/bin/python3", "-c", script}, [&](const char* d, size_t n) {
    got.append(d, n);
    ++pieces;
  });
  ASSERT_EQ(got.size(), 400000u * 21);
  EXPECT_GT(pieces, 1u);
  for (size_t i : {size_t(0), size_t(123456), size_t(399999)}) {
    char line[32];
    std::snprintf(line, sizeof line, "%020zu\n", i);
    EXPECT_EQ(got.substr(i * 21, 21), line);
  }

  // A tool that would write forever: the sink's exception must end it, not hang.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(run_streaming({"yes"},
                             [&](const char*, size_t) { throw std::runtime_error("enough"); }),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // A failing tool is reported as run() reports it.
  EXPECT_THROW(run_streaming({"sh", "-c", "echo part; exit 3"}, [](const char*, size_t) {}),
               FFmpegError);
}

TEST_F(ProcessTest, ChildKilledByASignalIsAFailureThatSaysSo) {
  const std::string msg = message_of<FFmpegError>(
      [&] { run({"sh", "-c", "echo about to go >&2; kill -KILL $$"}); });
  EXPECT_EQ(msg, "Command failed (killed by signal 9): sh -c echo about to go >&2; kill -KILL $$\n"
                 "about to go\n");
}

TEST_F(ProcessTest, ChildGetsOnlyDevNullAndItsPipes) {
  // Descriptors that are not close-on-exec, as the HTTP library's accepted sockets are.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::vector<int> leaked{dup2(listener, 200), dup2(p[0], 201), dup2(p[1], 202)};
  for (int fd : {listener, p[0], p[1]}) close(fd);

  // Our standard input holds text (a terminal would hold keystrokes); the tool must not read it.
  const fs::path input = dir_ / "stdin.txt";
  test::write_file(input, "from our stdin\n");
  const int saved_stdin = dup(0);
  const int in_fd = open(input.c_str(), O_RDONLY);
  ASSERT_GE(in_fd, 0);
  dup2(in_fd, 0);
  close(in_fd);

  // Ignored and blocked signals of the server must not carry over into the tool.
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const std::string fds = run({"ls", "-1", "/proc/self/fd"});
  const std::string stdin_text = run({"cat"});
  const std::string stdin_target = run({"readlink", "/proc/self/fd/0"});
  const std::string status = run({"cat", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  for (int fd : leaked) close(fd);

  for (int fd : leaked)
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(fd) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(stdin_text, "");
  EXPECT_EQ(stdin_target, "/dev/null\n");
  // glibc keeps its two internal signals ignored in a spawned child; look at ours only.
  auto mask = [&](const std::string& name) {
    const size_t at = status.find(name + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u) << status;
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
}

// ffmpeg ignores SIGPIPE, so closing its pipes does not stop it: a tool must not outlive the
// program however the program ends (here: killed outright, no clean-up of ours runs).

TEST_F(ProcessTest, ToolEndsWithTheProgramThatStartedIt) {
  const fs::path pid_file = dir_ / "tool.pid";
  // Tools have run before, so the program below starts as a copy of one that has its
  // forking thread, which the copy does not have.
  EXPECT_EQ(run({"echo", "warm"}), "warm\n");
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    try {
      run({"sh", "-c", "echo $$ > '" + pid_file.string() + "'.tmp && mv '" + pid_file.string() +
                           "'.tmp '" + pid_file.string() + "' && exec sleep 60"});
    } catch (...) {
    }
    _exit(0);
  }
  pid_t tool = 0;
  for (int i = 0; i < 500 && tool == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> tool)) tool = 0, usleep(10000);
  }
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  ASSERT_GT(tool, 0) << "the tool never started";

  // Gone, or a zombie waiting for whoever adopted it.
  auto running = [tool] {
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
  };
  bool still_running = true;
  for (int i = 0; i < 300 && (still_running = running()); ++i) usleep(10000);
  if (still_running) kill(tool, SIGKILL);
  EXPECT_FALSE(still_running) << "the tool outlived the program that started it";
}

TEST_F(ProcessTest, ToolsStartFromAnyThreadAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (size_t i = 0; i < outputs.size(); ++i)
    threads.emplace_back([&outputs, i] {
      for (int k = 0; k < 5; ++k) outputs[i] += run({"echo", std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::string expected;
    for (int k = 0; k < 5; ++k) expected += std::to_string(i) + "\n";
    EXPECT_EQ(outputs[i], expected);
  }
}

TEST_F(ProcessTest, ChildStartsInTheWorkingDirectoryGiven) {
  const fs::path folder = dir_ / "Zoë's work";
  fs::create_directories(folder);
  const std::string there = fs::weakly_canonical(folder).string() + "\n";
  EXPECT_EQ(run({"pwd", "-P"}, folder), there);
  // A program named relative to our own directory is still found from ours.
  test::write_file(dir_ / "tool.sh", "#!/bin/sh\npwd -P\n");
  fs::permissions(dir_ / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(run({fs::relative(dir_ / "tool.sh").string()}, folder), there);
  // A directory that is not there is a failure to start, not a tool's failure.
  EXPECT_THROW(run({"pwd"}, dir_ / "missing"), std::system_error);
}

TEST_F(ProcessTest, ChildEnvironmentAddsAndReplacesEntries) {
  setenv("TARNWICK_TEST_KEPT", "kept", 1);
  setenv("TARNWICK_TEST_REPLACED", "ours", 1);
  set_child_environment({"TARNWICK_TEST_REPLACED=theirs", "TARNWICK_TEST_ADDED=a b"});
  const std::string seen =
      run({"sh", "-c",
           "echo \"$TARNWICK_TEST_KEPT|$TARNWICK_TEST_REPLACED|$TARNWICK_TEST_ADDED\"; "
           "env | grep -c '^TARNWICK_TEST_REPLACED='"});
  set_child_environment({});
  unsetenv("TARNWICK_TEST_KEPT");
  unsetenv("TARNWICK_TEST_REPLACED");
  EXPECT_EQ(seen, "kept|theirs|a b\n1\n");
}

}  // namespace
}  // namespace tarnwick
