// The child of the run_child tests: does what its first argument says and reports on standard
// output, so a test can see exactly what a started program received.
//   args A B ...   prints each following argument as UTF-8, each ended by a NUL byte
//   stdin          prints how many bytes standard input held before its end
//   env NAME       prints NAME's value, or "<unset>"
//   exit N         writes "bye" to standard error and exits with N
//   sleep S        sleeps S seconds, then prints "woke"
//   flood N        writes N bytes to standard output and N to standard error, interleaved
//   cwd            prints the folder it runs in
//   touch-after S FILE   sleeps S seconds, then writes "woke" into FILE
//   orphan S FILE  starts "touch-after S FILE" through run_child, then ends abruptly, as a
//                  crash or a kill would end the program, without collecting it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/process.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

std::filesystem::path this_program() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

std::filesystem::path from_utf8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

int probe(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& what = args[0];
  if (what == "args") {
    for (size_t i = 1; i < args.size(); ++i) std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
  } else if (what == "stdin") {
    size_t n = 0;
    while (std::fgetc(stdin) != EOF) ++n;
    std::printf("%zu", n);
  } else if (what == "env" && args.size() == 2) {
    const char* value = std::getenv(args[1].c_str());
    std::printf("%s", value ? value : "<unset>");
  } else if (what == "exit" && args.size() == 2) {
    std::fprintf(stderr, "bye");
    return std::atoi(args[1].c_str());
  } else if (what == "sleep" && args.size() == 2) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[1].c_str())));
    std::printf("woke");
  } else if (what == "flood" && args.size() == 2) {
    const std::string block(4096, 'x');
    for (long long left = std::atoll(args[1].c_str()); left > 0; left -= static_cast<long long>(block.size())) {
      const size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(block.size()), left));
      std::fwrite(block.data(), 1, n, stdout);
      std::fwrite(block.data(), 1, n, stderr);
    }
  } else if (what == "cwd") {
    const std::u8string cwd = std::filesystem::current_path().u8string();
    std::fwrite(cwd.data(), 1, cwd.size(), stdout);
  } else if (what == "touch-after" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[1].c_str())));
    std::ofstream(from_utf8(args[2])) << "woke";
  } else if (what == "orphan" && args.size() == 3) {
    const std::u8string self = this_program().u8string();
    std::thread([&] {
      std::string out, err;
      tarnwick::platform::run_child({std::string(self.begin(), self.end()), "touch-after", args[1], args[2]}, {},
                                    out, err, nullptr);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::fflush(stdout);
    std::_Exit(0);
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Bytes as written: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8.data(), n, nullptr, nullptr);
    args.push_back(utf8);
  }
  // getenv sees the ANSI environment; the value is read as UTF-16 and printed as UTF-8.
  if (args.size() == 2 && args[0] == "env") {
    const std::wstring name(argv[2]);
    std::vector<wchar_t> value(32768);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) {
      std::printf("<unset>");
      return 0;
    }
    const int m = WideCharToMultiByte(CP_UTF8, 0, value.data(), int(n), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.data(), int(n), utf8.data(), m, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
  }
  return probe(args);
}
#else
int main(int argc, char** argv) { return probe(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
