/*
 * Resolves the model setting to a usable directory, or to a sentence saying why there is none.
 * find_whisper_model separates paths from size names by looking for a slash or backslash, and both
 * routes can end in the hub cache, where find_hub_snapshot picks a revision.
 * whisper_model_dir_problem is the one test of completeness, and its result doubles as wording for
 * the messages. A result carries either dir or problem, not both.
 */
#include "app/speech/whisper_model_lookup.h"

#include "app/platform/environment.h"
#include "app/speech/hub_download.h"
#include "app/utils/utf8_path.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Size names become parts of paths; anything beyond these characters could climb out of the
// folders searched.
bool is_plain_name(const std::string& name) {
  // Refusing a leading dot rules out "." and "..", while "base.en" still passes.
  if (name.empty() || name.front() == '.') return false;
  // Taking unsigned char matters: isalnum is undefined for negative values, which UTF-8 bytes are
  // where char is signed.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// "<dir> (no such directory)" or "<dir> (lacks model.bin)" for the message.
std::string describe_miss(const fs::path& dir) {
  if (!dir_exists(dir)) return dir.string() + " (no such directory)";
  return dir.string() + " (lacks " + whisper_model_dir_problem(dir) + ")";
}

std::string trim(std::string s) {
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  // For a blank string the first erase has already removed everything, and npos + 1 wraps to 0, so
  // this one is harmless.
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// The complete snapshot of one hub repository, refs/main's revision first.
std::optional<fs::path> find_hub_snapshot(const fs::path& repo_dir) {
  const fs::path snapshots = repo_dir / "snapshots";
  std::vector<fs::path> candidates;
  std::ifstream ref(repo_dir / "refs" / "main");
  std::string main_revision;
  if (ref && std::getline(ref, main_revision)) {
    main_revision = trim(main_revision);
    // The revision comes from a file and becomes part of a path, so it must pass the same check as
    // a size name. A missing or empty ref only loses its priority.
    if (is_plain_name(main_revision)) candidates.push_back(snapshots / main_revision);
  }
  std::error_code ec;
  std::vector<fs::path> others;
  // A missing snapshots folder sets ec at once and the loop does not run. The main revision is
  // listed again here, which merely tests it twice.
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    others.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice the same on each run.
  std::sort(others.begin(), others.end());
  candidates.insert(candidates.end(), others.begin(), others.end());
  for (const fs::path& dir : candidates) {
    // An incomplete main revision does not end the search; the next candidate is tried.
    if (dir_exists(dir) && whisper_model_dir_problem(dir).empty()) return dir;
  }
  return std::nullopt;
}

}  // namespace

std::string whisper_model_dir_problem(const fs::path& dir) {
  auto present = [&](const char* name) {
    std::error_code ec;
    return fs::is_regular_file(dir / name, ec);  // follows links: a dangling one is absent
  };
  // The order decides what gets reported: a directory lacking everything is said to lack
  // model.bin.
  if (!present("model.bin")) return "model.bin";
  if (!present("config.json")) return "config.json";
  if (!present("vocabulary.json") && !present("vocabulary.txt")) {
    return "vocabulary.json or vocabulary.txt";
  }
  return "";
}

fs::path hugging_face_hub_dir() {
  const std::string hf_home = platform::environment_variable("HF_HOME").value_or("");
  // A variable that is set but empty is treated like an unset one, here and for HOME below.
  if (!hf_home.empty()) return utf8_path(hf_home) / "hub";
  std::string home = platform::environment_variable("HOME").value_or("");
  if (home.empty()) home = platform::environment_variable("USERPROFILE").value_or("");
  // find_whisper_model takes the empty path to mean that there is no cache to search.
  if (home.empty()) return {};
  return utf8_path(home) / ".cache" / "huggingface" / "hub";
}

WhisperModelLookup find_whisper_model(const std::string& size_or_path, const fs::path& app_data_dir,
                                      const fs::path& hub_dir) {
  WhisperModelLookup out;
  // Both separators count on every platform, so "models\small" is a path on Linux too.
  const bool is_path = size_or_path.find('/') != std::string::npos ||
                       size_or_path.find('\\') != std::string::npos;
  // "org/name" names a hub repository unless a folder of that name is there.
  const bool repo_name = is_hub_repo_name(size_or_path);
  if (is_path) {
    // A relative path means the same thing wherever the program was started from.
    fs::path dir = utf8_path(size_or_path);
    if (dir.is_relative()) dir = app_data_dir / dir;
    if (dir_exists(dir) && whisper_model_dir_problem(dir).empty()) {
      out.dir = dir;
      return out;
    }
    // An existing folder wins over a repository of the same name even when incomplete: if
    // "org/name" is a folder without config.json, that is reported and the cache is not searched.
    if (!repo_name || dir_exists(dir)) {
      out.problem = "Whisper model directory " + quoted(dir) + " is not usable: " +
                    (dir_exists(dir) ? "it lacks " + whisper_model_dir_problem(dir)
                                       : std::string("no such directory"));
      return out;
    }
    if (hub_dir.empty()) {
      out.problem = "no Whisper model \"" + size_or_path + "\" found: no folder " + quoted(dir) +
                    ", and the Hugging Face cache was not searched (neither HF_HOME nor HOME is set)";
      return out;
    }
    const fs::path repo = hub_repo_dir(hub_dir, size_or_path);
    if (auto snapshot = find_hub_snapshot(repo)) {
      out.dir = *snapshot;
      return out;
    }
    out.problem = "no Whisper model \"" + size_or_path + "\" found: no folder " + quoted(dir) +
                  ", and nothing complete in the Hugging Face cache at " + (repo / "snapshots").string();
    return out;
  }
  if (!is_plain_name(size_or_path)) {
    out.problem = "whisper_model_size \"" + size_or_path +
                  "\" is neither a model directory path nor a model size name such as \"small\"";
    return out;
  }

  const fs::path own = app_data_dir / "models" / ("whisper-" + size_or_path);
  // Unlike a path setting, an incomplete folder here does not end the lookup; the cache is still
  // tried, and the final message names both places.
  if (dir_exists(own) && whisper_model_dir_problem(own).empty()) {
    out.dir = own;
    return out;
  }
  std::string hub_place;
  if (hub_dir.empty()) {
    hub_place = "the Hugging Face cache (not searched: neither HF_HOME nor HOME is set)";
  } else {
    // A size for which whisper_hub_repo has no repository falls back to the usual naming pattern,
    // so unlisted sizes can still be found in the cache.
    const fs::path repo = hub_repo_dir(
        hub_dir, whisper_hub_repo(size_or_path).value_or("Systran/faster-whisper-" + size_or_path));
    if (auto snapshot = find_hub_snapshot(repo)) {
      out.dir = *snapshot;
      return out;
    }
    hub_place = "the Hugging Face cache at " +
                (dir_exists(repo / "snapshots") ? (repo / "snapshots").string() +
                                                        " (no complete snapshot)"
                                                  : describe_miss(repo / "snapshots"));
  }
  out.problem = "no Whisper model \"" + size_or_path + "\" found: looked in " + describe_miss(own) +
                " and in " + hub_place;
  return out;
}

}  // namespace tarnwick
