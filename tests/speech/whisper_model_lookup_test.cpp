/*
 * Checks find_whisper_model and hugging_face_hub_dir against folders and environment variables
 * that the tests set up themselves. The first test lays out the model folders and hub snapshots
 * before any lookup, then runs a table of settings, each expecting either a directory or a message
 * with given fragments. The second changes the process environment step by step and puts the old
 * values back at the end.
 */
#include "app/speech/whisper_model_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A converted model as the converter leaves it.
void make_model(const fs::path& dir, const char* vocabulary = "vocabulary.txt") {
  test::write_file(dir / "model.bin", "weights");
  test::write_file(dir / "config.json", "{}");
  if (vocabulary) test::write_file(dir / vocabulary, "tokens");
}

// The hub cache's layout: files live in blobs/, snapshots/<revision>/ holds links to them,
// refs/main names the revision.
fs::path make_hub_model(const fs::path& hub, const std::string& size, const std::string& revision,
                        bool write_ref = true, bool blobs_present = true) {
  const fs::path repo = hub / ("models--Systran--faster-whisper-" + size);
  const fs::path snapshot = repo / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const char* name : {"model.bin", "config.json", "vocabulary.txt"}) {
    // The revision in the blob's name keeps revisions of one repo apart. With a shared name, the
    // links of tiny's cut-short "aaa" would resolve to the blobs written for "bbb" and the
    // snapshot would look complete.
    const fs::path blob = repo / "blobs" / (revision + "-" + name);
    if (blobs_present) test::write_file(blob, name);
    // A symlink doesn't need an existing target, so with blobs_present false the names are there
    // but dangle. The link for revision 222 reads ../../blobs/222-model.bin.
    fs::create_symlink(fs::relative(blob, snapshot), snapshot / name);
  }
  if (write_ref) test::write_file(repo / "refs" / "main", revision + "\n");
  return snapshot;
}

TEST(WhisperModelLookup, FindsTheModelOrSaysWhereItLooked) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path hub = tmp / "hub";

  make_model(tmp / "custom");
  make_model(data / "relative" / "model", "vocabulary.json");
  make_model(tmp / "no-vocabulary", nullptr);
  make_model(data / "models" / "whisper-base.en");
  make_model(data / "models" / "whisper-medium");
  make_hub_model(hub, "medium", "aaa");  // our own folder wins over the hub cache
  // Both small snapshots are complete, so only refs/main can decide between 111 and 222.
  make_hub_model(hub, "small", "111", false);
  const fs::path small_main = make_hub_model(hub, "small", "222");  // named by refs/main
  // Tiny has no ref, and "aaa" both sorts first and is created last, so picking by name or by age
  // alone could land on the dangling snapshot.
  const fs::path tiny_other = make_hub_model(hub, "tiny", "bbb", false);
  make_hub_model(hub, "tiny", "aaa", false, /*blobs_present=*/false);  // download cut short
  fs::create_directories(data / "models" / "whisper-large-v3");       // empty folder

  struct Case {
    std::string setting;
    std::optional<fs::path> found;
    std::vector<std::string> problem;  // substrings of the message when nothing is found
  } cases[] = {
      {(tmp / "custom").string(), tmp / "custom", {}},
      {"relative/model", data / "relative" / "model", {}},
      {(tmp / "no-vocabulary").string(), std::nullopt, {"lacks vocabulary.json or vocabulary.txt"}},
      {(tmp / "absent").string(), std::nullopt, {(tmp / "absent").string(), "no such directory"}},
      {"base.en", data / "models" / "whisper-base.en", {}},
      {"medium", data / "models" / "whisper-medium", {}},
      {"small", small_main, {}},
      {"tiny", tiny_other, {}},
      {"large-v3",
       std::nullopt,
       {"no Whisper model \"large-v3\" found",
        (data / "models" / "whisper-large-v3").string() + " (lacks model.bin)",
        (hub / "models--Systran--faster-whisper-large-v3" / "snapshots").string() +
            " (no such directory)"}},
      {"base",
       std::nullopt,
       {(data / "models" / "whisper-base").string(),
        (hub / "models--Systran--faster-whisper-base" / "snapshots").string()}},
      {"sm all", std::nullopt, {"neither a model directory path nor a model size name"}},
      {"", std::nullopt, {"neither a model directory path nor a model size name"}},
  };
  for (const Case& c : cases) {
    const WhisperModelLookup got = find_whisper_model(c.setting, data, hub);
    if (c.found) {
      EXPECT_EQ(got.dir, c.found) << c.setting << ": " << got.problem;
      EXPECT_EQ(got.problem, "") << c.setting;
    } else {
      EXPECT_EQ(got.dir, std::nullopt) << c.setting;
      for (const std::string& part : c.problem) EXPECT_THAT(got.problem, HasSubstr(part)) << c.setting;
    }
  }

  // Without a hub cache location only our own folder is searched, and the message says so.
  const WhisperModelLookup no_hub = find_whisper_model("small", data, "");
  // The hub tree above does hold a small model, so a hit here would mean the empty hub path was
  // not respected.
  EXPECT_EQ(no_hub.dir, std::nullopt);
  EXPECT_THAT(no_hub.problem, HasSubstr("not searched: neither HF_HOME nor HOME is set"));
}

TEST(WhisperModelLookup, HubCacheLocationFollowsTheEnvironment) {
  auto saved = [](const char* name) -> std::optional<std::string> {
    // Copied into a string because later setenv and unsetenv calls can invalidate the pointer from
    // getenv.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    // A variable that was absent is removed again, since an empty value is not the same as an
    // unset one.
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  const auto hf_home = saved("HF_HOME"), home = saved("HOME"), profile = saved("USERPROFILE");

  setenv("HF_HOME", "/x/hf", 1);
  setenv("HOME", "/home/u", 1);
  // HF_HOME wins while HOME is set too, and gets only /hub appended; the home variables get
  // .cache/huggingface/hub.
  EXPECT_EQ(hugging_face_hub_dir(), fs::path("/x/hf/hub"));
  unsetenv("HF_HOME");
  EXPECT_EQ(hugging_face_hub_dir(), fs::path("/home/u/.cache/huggingface/hub"));
  unsetenv("HOME");
  setenv("USERPROFILE", "/users/u", 1);
  EXPECT_EQ(hugging_face_hub_dir(), fs::path("/users/u/.cache/huggingface/hub"));
  unsetenv("USERPROFILE");
  EXPECT_EQ(hugging_face_hub_dir(), fs::path());

  // The checks above are EXPECT, not ASSERT, so a mismatch doesn't return early and skip the
  // restoring.
  restore("HF_HOME", hf_home);
  restore("HOME", home);
  restore("USERPROFILE", profile);
}

}  // namespace
}  // namespace tarnwick
