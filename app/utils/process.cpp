#include "app/utils/process.h"

// Error messages are valid UTF-8 even when the tool prints raw bytes (file names, tags),
// because they end up in JSON answers, and a tail never splits a character.

#include <mutex>
#include <string>

#include "app/platform/process.h"
#include "app/utils/cancellation.h"
#include "app/utils/utf8.h"

namespace tarnwick {

namespace {

constexpr size_t STDERR_TAIL_CHARS = 4000;

// Guards _extra_env.
std::mutex _env_mutex;
std::vector<std::string> _extra_env;

// The last `count` characters of valid UTF-8 text (all of it when shorter).
std::string _tail_chars(const std::string& s, size_t count) {
  size_t start = s.size();
  for (size_t seen = 0; start > 0 && seen < count;) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(start);
}

std::string _join(const std::vector<std::string>& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    out += cmd[i];
  }
  return out;
}

std::string _run(const std::vector<std::string>& cmd, const OutputSink* on_output,
                 const std::filesystem::path& working_dir = {}) {
  if (cmd.empty()) throw std::invalid_argument("run: empty command");

  std::vector<std::string> extra_env;
  {
    std::lock_guard lock(_env_mutex);
    extra_env = _extra_env;
  }
  throw_if_cancelled();
  std::string stdout_text, stderr_text;
  const platform::ChildEnd end =
      platform::run_child(cmd, extra_env, stdout_text, stderr_text, on_output, working_dir);
  throw_if_cancelled();  // a killed tool's failure is the cancel, not a tool error

  if (end.succeeded()) return stdout_text;
  std::string code;
  switch (end.how) {
    case platform::ChildEnd::How::Exited: code = std::to_string(end.value); break;
    case platform::ChildEnd::How::Signalled:
      code = "killed by signal " + std::to_string(end.value);
      break;
    case platform::ChildEnd::How::Other: code = "unknown status " + std::to_string(end.value); break;
  }
  throw FFmpegError("Command failed (" + code + "): " + valid_utf8(_join(cmd)) + "\n" +
                    _tail_chars(valid_utf8(stderr_text), STDERR_TAIL_CHARS));
}

}  // namespace

void set_child_environment(std::vector<std::string> extra) {
  std::lock_guard lock(_env_mutex);
  _extra_env = std::move(extra);
}

std::string run(const std::vector<std::string>& cmd, const std::filesystem::path& working_dir) {
  return _run(cmd, nullptr, working_dir);
}

void run_streaming(const std::vector<std::string>& cmd, const OutputSink& on_output) {
  _run(cmd, &on_output);
}

}  // namespace tarnwick
