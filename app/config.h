// Locations and settings, decided once per process before anything else runs.
//
// Thread rules: init_config() runs before any other thread exists; afterwards every value here
// is only read. Tests may assign fields of `settings`, and the locations through
// config_internal.h, before they start the code under test.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarnwick {

// Packaged mode is recognised by this marker file beside the executable.
inline constexpr const char* PACKAGED_MARKER = "tarnwick.packaged";

// Every setting, read by load_settings() under the same name (see README, Settings). Grouped by
// what they steer.
struct Settings {
  // Where data is kept.
  std::string database_url;  // "sqlite:///<app_data_dir>/pellmoor.db" unless set
  std::filesystem::path upload_dir;
  std::filesystem::path output_dir;
  std::filesystem::path work_dir;

  // The media tools, by name on PATH or by path.
  std::string ffmpeg_path = "ffmpeg";
  std::string ffprobe_path = "ffprobe";

  // Speech recognition.
  std::string speech_engine = "auto";  // "auto", "whisper" or "pocketsphinx"
  std::string whisper_model_size = "small";
  std::string whisper_device = "cpu";
  std::string whisper_compute_type = "int8";
  int whisper_threads = 0;  // 0 = automatic: one per free core, at most 4
  // A Whisper model found nowhere is fetched from the Hugging Face Hub; false for offline use.
  bool whisper_download = true;

  // Loud moments: the window the loudness is measured in, and the score (standard deviations
  // above the recording's mean) from which a window counts as loud.
  double energy_window_seconds = 1.0;
  double energy_std_threshold = 1.8;

  // Highlights: the service asked for the moments, and the clips it may choose.
  std::string highlight_service_url = "http://127.0.0.1:8000";
  double highlight_min_seconds = 15.0;
  double highlight_max_seconds = 60.0;
  int highlight_max_clips = 8;
  // An OpenAI-compatible chat-completions base (a local Ollama or llama.cpp server) and the
  // model to ask there: the built-in highlight service asks it for the moments when both are
  // set, and sends nothing anywhere otherwise.
  std::string highlight_llm_url;
  std::string highlight_llm_model;

  // Clips.
  bool censor_profanity = true;

  // Uploads and the web page.
  double max_upload_size_gb = 8.0;
  std::string frontend_origin = "http://localhost:3000";

  // Creates upload_dir, output_dir and work_dir with any missing parents.
  // Throws std::filesystem::filesystem_error when one cannot be created.
  void ensure_dirs() const;
};

// A value that could not be converted to its field's type. The message names the field.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the program's own files and its data are.
struct Locations {
  bool packaged = false;               // a PACKAGED_MARKER file sits beside the executable
  std::filesystem::path bundle_dir;    // resources: assets/, frontend_dist/, ffmpeg/, pocketsphinx/
  std::filesystem::path app_data_dir;  // .env, the database, server.log and the media folders
};

// The locations init_config() decided (all empty before it has run).
const Locations& locations();

extern Settings settings;

// Resolves locations() (creating the data directory in packaged mode), loads `settings` from the
// environment and <app_data_dir>/.env, creates the working directories and, in packaged mode,
// points ffmpeg_path/ffprobe_path at <bundle_dir>/ffmpeg/ when the programs are there.
// Throws SettingsError for a bad value and filesystem_error for a directory it cannot create.
void init_config();

// Fills `out` from environment variables and the dotenv text `dotenv` (the file's content).
// Keys are matched case-insensitively; the environment wins. Exposed for tests.
Settings load_settings(const std::filesystem::path& app_data_dir, const std::string& dotenv);

// Parses one boolean in any of the accepted forms (1/0, true/false, t/f, yes/no, y/n, on/off).
// Throws std::invalid_argument for anything else.
bool parse_bool(const std::string& text);

}  // namespace tarnwick
