/*
 * Gives the tests scratch directories, whole-file access, child processes, audio comparison and
 * memory figures from /proc. Failures of file access are thrown, while run_command and status_kb
 * report theirs as -1 and reset_peak as false. Audio passes through ffmpeg, either into a fixture
 * file or back as raw floats.
 */
#include "support/test_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "app/config.h"
#include "app/utils/process.h"

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() /
                 ("tarnwick-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so the loop draws another one
    // and an existing directory is not adopted.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void use_scratch_settings(const fs::path& root) {
  // Replaces the process-wide settings, so code run later in the same process sees them too. The
  // directories are created from the loaded values, hence the order.
  settings = load_settings(root, "");
  settings.ensure_dirs();
}

fs::path make_media(const fs::path& dir, const std::string& name,
                    const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"ffmpeg", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back((dir / name).string());
  run(cmd);
  return dir / name;
}

// The program is looked up in PATH, and argv must hold at least its name. A result of -1 means
// that it could not be started or did not exit normally, for example because a signal ended it.
int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> decode_mono(const fs::path& p, int rate) {
  const std::string raw = run({"ffmpeg", "-v", "error", "-i", p.string(), "-ac", "1", "-ar",
                               std::to_string(rate), "-f", "f32le", "-"});
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

double best_correlation(const std::vector<float>& hay, const std::vector<float>& needle,
                        double from, double to) {
  double best = 0, nn = 0;
  for (float v : needle) nn += double(v) * v;
  // Offsets are in samples: from 1 to 2 s they run from 16000 to 32000, and a negative start is
  // raised to 0.
  for (long off = std::max(0L, long(from * 16000)); off <= long(to * 16000); off += 8) {
    if (size_t(off) + needle.size() > hay.size()) break;
    double dot = 0, hh = 0;
    for (size_t i = 0; i < needle.size(); ++i) {
      dot += double(hay[off + i]) * needle[i];
      hh += double(hay[off + i]) * hay[off + i];
    }
    // A silent window has no energy to divide by and is skipped. Negative correlations leave the
    // result at 0.
    if (hh > 0) best = std::max(best, dot / std::sqrt(hh * nn));
  }
  return best;
}

long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The text sits in the stream's buffer until flushed, so a refusal by the kernel shows only
  // after this.
  out.flush();
  return bool(out);
}

}  // namespace tarnwick::test
