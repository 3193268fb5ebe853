#include "app/utils/tool_arguments.h"

#include <cstdio>
#include <system_error>

namespace tarnwick {

namespace {

std::filesystem::path _resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  return ec ? std::filesystem::absolute(path) : p;
}

}  // namespace

std::string ffmpeg_escape_path(const std::filesystem::path& path,
                               const std::filesystem::path& working_dir) {
  std::filesystem::path p = _resolved(path);
  if (!working_dir.empty()) {
    // Empty when there is no relative way (another drive): the absolute path then.
    const std::filesystem::path rel = p.lexically_relative(_resolved(working_dir));
    if (!rel.empty()) p = rel;
  }
  // The result sits inside single quotes in a filter graph, which is parsed twice: the graph
  // level keeps quoted text verbatim, then the option level reads "\x" as x. So ':' and '='
  // (which would end or name an option) get a backslash for the option level. A quote becomes
  // \'\'' : the graph level ends its quote after the backslash, takes the escaped quote and
  // reopens, which leaves \' for the option level. Windows user names with an apostrophe are
  // common, and the data directory lies under the user's profile. The generic form has '/'
  // for Windows' separators; a backslash left in it is part of a name (Linux allows it) and
  // is escaped like the rest.
  std::string out;
  for (char c : p.generic_string()) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ':': out += "\\:"; break;
      case '=': out += "\\="; break;
      case '\'': out += "\\'\\''"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  char buf[400];  // room for the largest double in %f form
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace tarnwick
