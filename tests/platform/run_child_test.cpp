// The child runner against a real child (child_probe, built beside this test): what the child
// receives (arguments, standard input, environment), how it ends, and that it ends when asked.
// The same cases hold on both platforms; on Windows they check the command-line quoting, the
// UTF-16 boundary, NUL as input and the job object.
#include "app/platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "app/utils/cancellation.h"
#include "app/utils/process.h"
#include "platform/scratch.h"

using namespace tarnwick;
using tarnwick::test::utf8;
namespace fs = std::filesystem;

namespace {

fs::path this_program() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

std::string probe() {
#ifdef _WIN32
  return utf8(this_program().parent_path() / "child_probe.exe");
#else
  return utf8(this_program().parent_path() / "child_probe");
#endif
}

struct ProbeRun {
  platform::ChildEnd end;
  std::string out, err;
};

ProbeRun run_probe(std::vector<std::string> args, const std::vector<std::string>& env = {},
              std::string program = probe()) {
  args.insert(args.begin(), program);
  ProbeRun r;
  r.end = platform::run_child(args, env, r.out, r.err, nullptr);
  return r;
}

std::vector<std::string> split_at_nul(const std::string& s) {
  std::vector<std::string> parts;
  for (size_t start = 0; start < s.size();) {
    const size_t end = s.find('\0', start);
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void set_our_variable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(RunChild, ArgumentsArriveExactlyAsGiven) {
  // What a naive join of the arguments gets wrong on Windows: spaces, quotes, backslashes
  // before a quote or at the end, empty arguments, shell characters, letters beyond ASCII.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing space\\",
      "C:\\Users\\Zo\u00eb \u00c5ngstr\u00f6m\\AppData\\",
      "a\\\\b",
      "\\\"quoted\\\"",
      "two\\\\\"mixed",
      "\\\\server\\share\\",
      "tab\there",
      " ",
      "%PATH% $HOME a&b|c>d ^",
      "Zo\u00eb \u00c5ngstr\u00f6m \u65e5\u672c\u8a9e",
      "subtitles='C\\:/Data/work/j1/c1.ass':force_style=Fontsize=12",
  };
  std::vector<std::string> cmd = {"args"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  const ProbeRun r = run_probe(cmd);
  ASSERT_TRUE(r.end.succeeded()) << r.err;
  const std::vector<std::string> got = split_at_nul(r.out);
  ASSERT_EQ(got.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i], args[i]) << "argument " << i;
}

TEST(RunChild, ProgramInAFolderWithSpacesAndLettersBeyondAscii) {
  test::ScratchDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Zo\u00eb \u00c5ngstr\u00f6m") / "bin dir";
  fs::create_directories(folder);
  const fs::path copy = folder / fs::path(probe()).filename();
  fs::copy_file(fs::path(probe()), copy);
  const ProbeRun r = run_probe({"args", "x y"}, {}, utf8(copy));
  ASSERT_TRUE(r.end.succeeded()) << r.err;
  EXPECT_EQ(r.out, std::string("x y") + '\0');
}

TEST(RunChild, StartsInTheWorkingFolderGivenButFindsTheProgramFromOurs) {
  test::ScratchDir dir;
  const fs::path work = dir.path() / fs::path(u8"Zo\u00eb \u00c5ngstr\u00f6m") / "work dir";
  fs::create_directories(work);
  ProbeRun r;
  r.end = platform::run_child({probe(), "cwd"}, {}, r.out, r.err, nullptr, work);
  ASSERT_TRUE(r.end.succeeded()) << r.err;
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(r.out.begin(), r.out.end())), work)) << r.out;

  // A program named relative to our folder, started in another one.
  const fs::path ours = fs::current_path();
  fs::current_path(fs::path(probe()).parent_path());
  const std::string relative = utf8(fs::path(".") / fs::path(probe()).filename());
  r.end = platform::run_child({relative, "cwd"}, {}, r.out, r.err, nullptr, work);
  fs::current_path(ours);
  EXPECT_TRUE(r.end.succeeded()) << r.err;
}

TEST(RunChild, StandardInputIsEmpty) {
  const ProbeRun r = run_probe({"stdin"});
  ASSERT_TRUE(r.end.succeeded()) << r.err;
  EXPECT_EQ(r.out, "0");
}

TEST(RunChild, EnvironmentIsOursWithTheExtraEntriesAddedOrReplacing) {
  set_our_variable("TARNWICK_PROBE_KEPT", "kept");
  set_our_variable("TARNWICK_PROBE_REPLACED", "old");
  const std::vector<std::string> extra = {"TARNWICK_PROBE_ADDED=Zo\u00eb = \u00c5",
                                          "TARNWICK_PROBE_REPLACED=new"};
  struct Case {
    std::string name, value;
  };
  for (const Case& c : std::vector<Case>{{"TARNWICK_PROBE_KEPT", "kept"},
                                         {"TARNWICK_PROBE_ADDED", "Zo\u00eb = \u00c5"},
                                         {"TARNWICK_PROBE_REPLACED", "new"},
                                         {"TARNWICK_PROBE_NEVER_SET", "<unset>"}}) {
    const ProbeRun r = run_probe({"env", c.name}, extra);
    ASSERT_TRUE(r.end.succeeded()) << r.err;
    EXPECT_EQ(r.out, c.value) << c.name;
  }
}

TEST(RunChild, ExitStatusAndStandardErrorAreReported) {
  for (int code : {0, 1, 3, 255}) {
    const ProbeRun r = run_probe({"exit", std::to_string(code)});
    EXPECT_EQ(r.end.how, platform::ChildEnd::How::Exited) << code;
    EXPECT_EQ(r.end.value, code);
    EXPECT_EQ(r.end.succeeded(), code == 0);
    EXPECT_EQ(r.err, "bye");
  }
}

TEST(RunChild, BothStreamsFullAtOnceDoNotBlock) {
  const size_t n = 4 << 20;  // far beyond any pipe's buffer
  const ProbeRun r = run_probe({"flood", std::to_string(n)});
  ASSERT_TRUE(r.end.succeeded());
  EXPECT_EQ(r.out.size(), n);
  EXPECT_EQ(r.err.size(), n);
}

TEST(RunChild, StreamedOutputArrivesInOrderAndAThrowEndsTheChild) {
  std::string streamed;
  const platform::ChildOutput collect = [&](const char* p, size_t n) { streamed.append(p, n); };
  std::string out, err;
  auto end = platform::run_child({probe(), "args", "first", "second"}, {}, out, err, &collect);
  EXPECT_TRUE(end.succeeded());
  EXPECT_EQ(streamed, std::string("first") + '\0' + "second" + '\0');
  EXPECT_EQ(out, "");

  // The child would write for a long while; the consumer's failure must end it now.
  const platform::ChildOutput refuse = [](const char*, size_t) { throw std::runtime_error("enough"); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(platform::run_child({probe(), "flood", "4000000000"}, {}, out, err, &refuse),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunChild, CancellingEndsASleepingChildAtOnce) {
  Cancellation cancellation;
  std::atomic<bool> cancelled_seen{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    CancellationScope scope(cancellation);
    try {
      tarnwick::run({probe(), "sleep", "60"});
    } catch (const Cancelled&) {
      cancelled_seen = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cancellation.cancel();
  worker.join();
  EXPECT_TRUE(cancelled_seen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // Already cancelled: the tool is not started at all.
  CancellationScope scope(cancellation);
  EXPECT_THROW(tarnwick::run({probe(), "sleep", "60"}), Cancelled);
}

TEST(RunChild, ChildrenEndWithTheProgramThatStartedThem) {
  test::ScratchDir dir;
  const fs::path woke = dir.path() / fs::path(u8"woke \u00e5");
  ASSERT_TRUE(run_probe({"touch-after", "0", utf8(woke)}).end.succeeded());
  ASSERT_TRUE(fs::exists(woke));  // the grandchild below would leave this mark
  fs::remove(woke);

  // A program ends abruptly with its own child still running: that child must not outlive it.
  const ProbeRun r = run_probe({"orphan", "2", utf8(woke)});
  ASSERT_TRUE(r.end.succeeded()) << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fs::exists(woke));
}

TEST(RunChild, AMissingProgramSaysWhich) {
  test::ScratchDir dir;
  for (const std::string& program :
       {std::string("tarnwick-no-such-tool"), utf8(dir.path() / "tarnwick-no-such-tool")}) {
    try {
      tarnwick::run({program, "-version"});
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(std::string(e.what()), "cannot start " + program + ": No such file or directory");
    }
  }
}

TEST(RunChild, AFailedToolReportsItsStatusAndErrorText) {
  try {
    tarnwick::run({probe(), "exit", "3"});
    ADD_FAILURE() << "no error";
  } catch (const FFmpegError& e) {
    EXPECT_EQ(std::string(e.what()), "Command failed (3): " + probe() + " exit 3\nbye");
  }
}

// A handle of ours that the child may inherit: its write end, marked inheritable, must still
// close when we close it, not when the child ends.
TEST(RunChild, TheChildHoldsNoOtherHandleOfOurs) {
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // no O_CLOEXEC: inheritable
#endif
  std::thread child([] { run_probe({"sleep", "3"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
#ifdef _WIN32
  CloseHandle(write_end);
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(read_end, &c, 1, &n, nullptr));  // the end of the pipe, not a wait
  CloseHandle(read_end);
#else
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);
  close(fds[0]);
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  child.join();
}

}  // namespace
