/*
 * Decides where the program's files and data live, and turns built-in defaults, dotenv text and
 * environment variables into one checked Settings value. init_config() drives it: it fixes the
 * locations, reads .env from the data folder, calls load_settings() and stores the result in the
 * global `settings`. load_settings() merges both sources into one map of text by lower-cased key,
 * converts each known key through a table of setters, then checks the ranges. A bad value leaves
 * as a SettingsError that names its setting. The two globals are written without a lock, so
 * init_config() has to finish before other threads read them.
 */
#include "app/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "app/config_internal.h"
#include "app/platform/desktop.h"
#include "app/platform/environment.h"
#include "app/utils/ascii.h"
#include "app/utils/read_file.h"
#include "app/utils/utf8_path.h"


namespace tarnwick {

// Holds only the in-class defaults until init_config() assigns it; database_url is empty until
// then, and the store refuses an empty URL.
Settings settings;

namespace {
Locations _locations;
}  // namespace

const Locations& locations() { return _locations; }

// Gives the same object that locations() exposes as const, so a change made here shows through
// references already handed out.
Locations& detail::writable_locations() { return _locations; }

namespace fs = std::filesystem;

namespace {

// Counts "\r" as blank, because getline leaves it at the end of each line of a CRLF file. Text
// that is all blanks gives "".
std::string _trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// When the platform cannot tell the program's folder, the working directory stands in, and the
// packaged marker is then looked for there.
fs::path _executable_dir() {
  const fs::path dir = platform::program_dir();
  return dir.empty() ? fs::current_path() : dir;
}

// Dotenv lines into lower-cased key -> value. Quotes around a value are removed; an unquoted
// value ends at " #" (an inline comment), as the common dotenv readers do.
std::map<std::string, std::string> _parse_dotenv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = _trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Lets a file written for a shell's `source` work too: `export UPLOAD_DIR=/v` gives the key
    // upload_dir with the value /v.
    if (t.rfind("export ", 0) == 0) t = _trim(t.substr(7));
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ascii_lower(_trim(t.substr(0, eq)));
    std::string value = _trim(t.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      const char q = value.front();
      const auto close = value.find(q, 1);
      // Text after the closing quote is dropped, and a " #" inside the quotes survives: `"a # b" #
      // note` gives `a # b`. Without a closing quote the value stays as written, opening quote
      // included.
      if (close != std::string::npos) value = value.substr(1, close - 1);
    } else {
      const auto hash = value.find(" #");
      if (hash != std::string::npos) value = _trim(value.substr(0, hash));
    }
    // A key given twice keeps its last value.
    if (!key.empty()) out[key] = value;
  }
  return out;
}

std::map<std::string, std::string> _environment() {
  std::map<std::string, std::string> out;
  // Lower-casing lets UPLOAD_DIR meet the table's upload_dir, and lets it replace the same key
  // from the dotenv text.
  for (auto& [name, value] : platform::environment()) out[ascii_lower(name)] = std::move(value);
  return out;
}

double _to_double(const std::string& field, const std::string& v) {
  try {
    size_t used = 0;
    const double d = std::stod(_trim(v), &used);
    // stod stops at the first character it cannot use, so the whole text must have been consumed:
    // "8GB" uses 1 of 3 characters and is refused. Empty or out-of-range text makes stod throw,
    // and both ways end at the throw below.
    if (used == _trim(v).size()) return d;
  } catch (const std::exception&) {
  }
  throw SettingsError("Invalid value for setting '" + field + "': '" + v + "' is not a number");
}

int _to_int(const std::string& field, const std::string& v) {
  try {
    size_t used = 0;
    const int i = std::stoi(_trim(v), &used);
    // The same full-length test refuses "1.5", of which stoi reads only the "1".
    if (used == _trim(v).size()) return i;
  } catch (const std::exception&) {
  }
  throw SettingsError("Invalid value for setting '" + field + "': '" + v + "' is not an integer");
}

// Values that convert but cannot work: nan or inf switched the upload cap off, -1 refused every
// upload, a zero window failed every job later and a negative clip count gave jobs without
// clips. They stop start-up here, naming the setting, instead of failing far from the cause.
void _check_ranges(const Settings& s, const std::map<std::string, std::string>& given) {
  // Quotes the value as given, or says "its default" when the setting was in neither source, which
  // can happen when another setting makes the default unfit.
  const auto refuse = [&](const char* name, const std::string& rule) {
    const auto it = given.find(name);
    const std::string shown = it != given.end() ? "'" + it->second + "'" : "its default";
    throw SettingsError(std::string("Invalid value for setting '") + name + "': " + shown + " (" +
                        rule + ")");
  };
  const auto positive = [&](const char* name, double v) {
    // The finite test is needed beside the comparison: nan <= 0 is false, and inf is greater than
    // 0, so both would pass without it.
    if (!std::isfinite(v) || v <= 0) refuse(name, "must be a number greater than 0");
  };
  positive("energy_window_seconds", s.energy_window_seconds);
  if (!std::isfinite(s.energy_std_threshold) || s.energy_std_threshold < 0)
    refuse("energy_std_threshold", "must be a number of at least 0");
  positive("max_upload_size_gb", s.max_upload_size_gb);
  if (s.whisper_threads < 0) refuse("whisper_threads", "must be 0 (automatic) or more");
  positive("highlight_min_seconds", s.highlight_min_seconds);
  // Runs after the minimum has passed its own check, so the comparison has a finite number on its
  // right. Equal limits are allowed. With only highlight_min_seconds=90 set, the default maximum
  // of 60 is refused, and the message names highlight_max_seconds.
  if (!std::isfinite(s.highlight_max_seconds) || s.highlight_max_seconds < s.highlight_min_seconds)
    refuse("highlight_max_seconds", "must be a number of at least highlight_min_seconds");
  if (s.highlight_max_clips < 1) refuse("highlight_max_clips", "must be 1 or more");
}

}  // namespace

// Ignores case and surrounding blanks, so " Yes " is true. Empty text is not false: it throws like
// any unknown word.
bool parse_bool(const std::string& text) {
  const std::string v = ascii_lower(_trim(text));
  if (v == "1" || v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") return true;
  if (v == "0" || v == "false" || v == "f" || v == "no" || v == "n" || v == "off") return false;
  throw std::invalid_argument("'" + text + "' is not a boolean");
}

Settings load_settings(const fs::path& app_data_dir, const std::string& dotenv) {
  Settings s;
  const std::u8string db = (app_data_dir / "pellmoor.db").generic_u8string();  // C:/... on Windows
  s.database_url = "sqlite:///" + std::string(db.begin(), db.end());
  s.upload_dir = app_data_dir / "uploads";
  s.output_dir = app_data_dir / "outputs";
  s.work_dir = app_data_dir / "work";

  auto values = _parse_dotenv(dotenv);
  for (auto& [k, v] : _environment()) values[k] = v;  // the environment wins

  using Setter = std::function<void(const std::string&)>;
  // Each setter refers to a field of the local `s`, so the setters must not outlive this call.
  auto text = [](std::string& f) { return Setter([&f](const std::string& v) { f = v; }); };
  auto path = [](fs::path& f) { return Setter([&f](const std::string& v) { f = utf8_path(v); }); };
  auto real = [](const char* n, double& f) {
    return Setter([n, &f](const std::string& v) { f = _to_double(n, v); });
  };
  auto integer = [](const char* n, int& f) {
    return Setter([n, &f](const std::string& v) { f = _to_int(n, v); });
  };
  auto boolean = [](const char* n, bool& f) {
    return Setter([n, &f](const std::string& v) {
      try {
        f = parse_bool(v);
      } catch (const std::invalid_argument&) {
        // Rethrown as SettingsError because parse_bool() does not know which setting it is
        // reading.
        throw SettingsError(std::string("Invalid value for setting '") + n + "': '" + v +
                            "' is not a boolean");
      }
    });
  };
  const std::vector<std::pair<const char*, Setter>> fields = {
      {"highlight_service_url", text(s.highlight_service_url)},
      {"database_url", text(s.database_url)},
      {"upload_dir", path(s.upload_dir)},
      {"output_dir", path(s.output_dir)},
      {"work_dir", path(s.work_dir)},
      {"ffmpeg_path", text(s.ffmpeg_path)},
      {"ffprobe_path", text(s.ffprobe_path)},
      {"whisper_model_size", text(s.whisper_model_size)},
      {"whisper_device", text(s.whisper_device)},
      {"whisper_compute_type", text(s.whisper_compute_type)},
      {"energy_window_seconds", real("energy_window_seconds", s.energy_window_seconds)},
      {"energy_std_threshold", real("energy_std_threshold", s.energy_std_threshold)},
      {"censor_profanity", boolean("censor_profanity", s.censor_profanity)},
      {"max_upload_size_gb", real("max_upload_size_gb", s.max_upload_size_gb)},
      {"frontend_origin", text(s.frontend_origin)},
      {"speech_engine", text(s.speech_engine)},
      {"whisper_threads", integer("whisper_threads", s.whisper_threads)},
      {"highlight_min_seconds", real("highlight_min_seconds", s.highlight_min_seconds)},
      {"highlight_max_seconds", real("highlight_max_seconds", s.highlight_max_seconds)},
      {"highlight_max_clips", integer("highlight_max_clips", s.highlight_max_clips)},
      {"whisper_download", boolean("whisper_download", s.whisper_download)},
      {"highlight_llm_url", text(s.highlight_llm_url)},
      {"highlight_llm_model", text(s.highlight_llm_model)},
  };
  // Looks up only the names in the table, so the rest of the environment is ignored. Setters run
  // in table order, and the first value that fails to convert is the one reported.
  for (const auto& [name, set] : fields) {
    auto it = values.find(name);
    if (it != values.end()) set(it->second);
  }
  // Has to wait until all fields are set, since the highlight limits are compared with each other.
  _check_ranges(s, values);
  // Only keys were lower-cased, not values, so "Whisper" is refused.
  if (s.speech_engine != "auto" && s.speech_engine != "whisper" && s.speech_engine != "pocketsphinx")
    throw SettingsError("Invalid value for setting 'speech_engine': '" + s.speech_engine +
                        "' (use auto, whisper or pocketsphinx)");
  return s;
}

void Settings::ensure_dirs() const {
  for (const auto& d : {upload_dir, output_dir, work_dir}) fs::create_directories(d);
}

void init_config() {
  const fs::path exe_dir = _executable_dir();
  _locations.packaged = fs::exists(exe_dir / PACKAGED_MARKER);
  if (_locations.packaged) {
    _locations.bundle_dir = exe_dir;
    // Windows names the per-user data folder; elsewhere (or unset) the home folder holds it.
    std::string base_text = platform::environment_variable("LOCALAPPDATA").value_or("");
    // The first non-empty variable wins: with LOCALAPPDATA unset and HOME=/home/u, the data folder
    // is /home/u/Tarnwick. With none set, it falls under the working directory.
    for (const char* home : {"HOME", "USERPROFILE"})
      if (base_text.empty()) base_text = platform::environment_variable(home).value_or("");
    const fs::path base = utf8_path(base_text.empty() ? "." : base_text);
    _locations.app_data_dir = base / "Tarnwick";
    // ensure_dirs() makes only the three media folders, which may be configured elsewhere; SQLite
    // creates its file but not the folder around it.
    fs::create_directories(_locations.app_data_dir);
  } else {
    _locations.bundle_dir = TARNWICK_SOURCE_DIR;
    _locations.app_data_dir = _locations.bundle_dir;
  }

  const std::string dotenv = read_file_if_present(_locations.app_data_dir / ".env").value_or("");
  // The default paths and the .env lookup both depend on app_data_dir, so it must be decided by
  // now. If this throws, `settings` keeps its earlier value.
  settings = load_settings(_locations.app_data_dir, dotenv);
  settings.ensure_dirs();

  if (_locations.packaged) {
    // The packaged build's own tools win over anything configured. Windows builds ship
    // ffmpeg.exe; Linux packages ship the plain name.
    auto shipped = [](const std::string& name) -> std::string {
      for (const char* suffix : {".exe", ""}) {
        const fs::path p = _locations.bundle_dir / "ffmpeg" / (name + suffix);
        // Accepts files only, so a folder with the tool's name does not count.
        if (fs::is_regular_file(p)) return p.string();
      }
      return "";
    };
    // Must follow the load above, which replaces `settings` as a whole. Each tool is decided
    // separately: one that is not shipped keeps its configured path.
    if (auto p = shipped("ffmpeg"); !p.empty()) settings.ffmpeg_path = p;
    if (auto p = shipped("ffprobe"); !p.empty()) settings.ffprobe_path = p;
  }
}

}  // namespace tarnwick
