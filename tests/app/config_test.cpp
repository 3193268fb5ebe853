/*
 * Checks how load_settings turns a data directory and the text of a .env file into typed Settings
 * fields. The tests hand that text over as a string, so no file has to be written first. A value
 * from the process environment beats one from the text, and the text beats the default. Because
 * the environment is shared by the whole process, a test that sets a variable does it through a
 * guard object that removes it again. Input that cannot be converted or is out of range must raise
 * an error naming its setting.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_support.h"

using namespace tarnwick;

namespace {

// Sets an environment variable for the length of one test.
struct ScopedEnv {
  std::string name;
  // The last argument makes setenv replace a value that is already there, so the test sees its own
  // value whatever the shell had set.
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) { setenv(name.c_str(), value, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

}  // namespace

TEST(Settings, DefaultsGoThroughTheirConversion) {
  const Settings s = load_settings("/data/Tarnwick", "");
  EXPECT_EQ(s.database_url, "sqlite:////data/Tarnwick/pellmoor.db");
  EXPECT_EQ(s.upload_dir, "/data/Tarnwick/uploads");
  EXPECT_EQ(s.output_dir, "/data/Tarnwick/outputs");
  EXPECT_EQ(s.work_dir, "/data/Tarnwick/work");
  EXPECT_EQ(s.max_upload_size_gb, 8.0);
  EXPECT_TRUE(s.censor_profanity);
  EXPECT_EQ(s.frontend_origin, "http://localhost:3000");
  EXPECT_EQ(s.highlight_service_url, "http://127.0.0.1:8000");
  EXPECT_EQ(s.speech_engine, "auto");
  EXPECT_TRUE(s.whisper_download);
}

TEST(Settings, DotenvFormsAndCaseInsensitiveKeys) {
  const Settings s = load_settings("/d",
                                   "# a comment\n"
                                   "\n"
                                   "FFMPEG_PATH=/opt/ff mpeg\n"
                                   "Censor_Profanity='off'\n"
                                   "WHISPER_DOWNLOAD=no\n"
                                   "whisper_model_size=\"base.en\"\n"
                                   "energy_window_seconds = 0.5 # inline comment\n"
                                   "no_such_field=1\n"
                                   "not a key value line\n");
  // The space inside an unquoted value stays, while matching quotes, blanks around the equals sign
  // and a trailing comment are dropped. The unknown key and the line without an equals sign are
  // passed over without an exception.
  EXPECT_EQ(s.ffmpeg_path, "/opt/ff mpeg");
  EXPECT_FALSE(s.censor_profanity);
  EXPECT_FALSE(s.whisper_download);
  EXPECT_EQ(s.whisper_model_size, "base.en");
  EXPECT_EQ(s.energy_window_seconds, 0.5);
}

TEST(Settings, EnvironmentWinsOverDotenv) {
  // The variable is in capitals and the .env key in small letters, yet both reach one field. The
  // values differ, so the result shows which source won.
  ScopedEnv env("ENERGY_STD_THRESHOLD", "2.5");
  const Settings s = load_settings("/d", "energy_std_threshold=2.0\n");
  EXPECT_EQ(s.energy_std_threshold, 2.5);
}

TEST(Settings, BooleanForms) {
  for (const char* t : {"1", "true", "T", "yes", "Y", "on", "ON"}) EXPECT_TRUE(parse_bool(t)) << t;
  for (const char* f : {"0", "false", "F", "no", "n", "off", "Off"}) EXPECT_FALSE(parse_bool(f)) << f;
  EXPECT_THROW(parse_bool("maybe"), std::invalid_argument);
}

TEST(Settings, ConversionFailureNamesTheField) {
  try {
    load_settings("/d", "max_upload_size_gb=lots\n");
    FAIL() << "expected SettingsError";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("max_upload_size_gb"), std::string::npos) << e.what();
  }
  EXPECT_THROW(load_settings("/d", "censor_profanity=perhaps\n"), SettingsError);
  // A fraction for a whole-number setting is refused, not cut down to 2.
  EXPECT_THROW(load_settings("/d", "whisper_threads=2.5\n"), SettingsError);
  EXPECT_THROW(load_settings("/d", "whisper_download=sometimes\n"), SettingsError);
}

TEST(Settings, OutOfRangeValuesStopStartUpNamingTheSetting) {
  const struct {
    const char* line;
    const char* field;
  } refused[] = {
      {"max_upload_size_gb=nan", "max_upload_size_gb"},
      {"max_upload_size_gb=inf", "max_upload_size_gb"},
      {"max_upload_size_gb=-1", "max_upload_size_gb"},
      {"max_upload_size_gb=0", "max_upload_size_gb"},
      {"energy_window_seconds=0", "energy_window_seconds"},
      {"energy_window_seconds=-inf", "energy_window_seconds"},
      {"energy_std_threshold=nan", "energy_std_threshold"},
      {"energy_std_threshold=-0.5", "energy_std_threshold"},
      {"highlight_max_clips=-3", "highlight_max_clips"},
      {"highlight_max_clips=0", "highlight_max_clips"},
      {"highlight_min_seconds=0", "highlight_min_seconds"},
      {"highlight_max_seconds=10", "highlight_max_seconds"},  // below the minimum of 15
      {"highlight_max_seconds=inf", "highlight_max_seconds"},
      {"whisper_threads=-1", "whisper_threads"},
  };
  // A nan compares false with everything, so a range check written only as "value <= 0" would let
  // it through, and inf as well.
  for (const auto& c : refused) {
    try {
      load_settings("/d", std::string(c.line) + "\n");
      ADD_FAILURE() << c.line << " was accepted";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      // The name is looked for with its single quotes, so a message that merely echoes the input
      // line does not pass.
      EXPECT_NE(what.find(std::string("'") + c.field + "'"), std::string::npos) << what;
    }
  }
  // The edges that work are kept.
  const Settings s = load_settings("/d",
                                   "max_upload_size_gb=0.001\nenergy_std_threshold=0\n"
                                   "highlight_max_clips=1\nhighlight_min_seconds=5\n"
                                   "highlight_max_seconds=5\nwhisper_threads=0\n");
  // Zero is allowed for the threshold and the thread count, where negatives are refused, and a
  // maximum equal to the minimum (5 and 5) is a valid range.
  EXPECT_EQ(s.highlight_max_clips, 1);
  EXPECT_EQ(s.highlight_max_seconds, 5.0);
}

// The language model is off unless the user names one: both settings empty by default, and
// read from .env or the environment like the rest.
TEST(Settings, LanguageModelSettingsAreEmptyUnlessSet) {
  const Settings none = load_settings("/d", "");
  EXPECT_EQ(none.highlight_llm_url, "");
  EXPECT_EQ(none.highlight_llm_model, "");
  // Set only after the first load, which has to see the variable absent.
  ScopedEnv env("HIGHLIGHT_LLM_MODEL", "qwen2.5:7b-instruct");
  const Settings s = load_settings("/d", "HIGHLIGHT_LLM_URL=http://127.0.0.1:11434/v1\nhighlight_llm_model=other\n");
  EXPECT_EQ(s.highlight_llm_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(s.highlight_llm_model, "qwen2.5:7b-instruct");
}

TEST(Settings, EnsureDirsCreatesParentsAndKeepsExisting) {
  test::TempDir tmp;
  Settings s = load_settings(tmp / "a/b", "");
  s.ensure_dirs();
  test::write_file(s.upload_dir / "keep.txt", "x");
  // The second call meets directories that exist and hold a file; it must neither throw nor empty
  // them.
  s.ensure_dirs();
  EXPECT_TRUE(std::filesystem::is_directory(s.work_dir));
  EXPECT_EQ(test::read_file(s.upload_dir / "keep.txt"), "x");
}
