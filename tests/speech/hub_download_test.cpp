/*
 * Checks how a Whisper model name becomes a hub repository, then drives download_hub_snapshot
 * against a HubStandIn serving generated files. Fetch holds one temporary cache, so running it
 * twice on the same object acts as a restart, while a new Fetch starts from an empty cache. The
 * download tests then look at what is on disk: contents under blobs, links under snapshots, and
 * the commit in refs/main. Failures are expected as a HubError, and the damaged and cut cases also
 * check that no usable model was left behind.
 */
#include "app/speech/hub_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "app/speech/whisper_model_lookup.h"
#include "support/hub_stand_in.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Plain "large" means large-v3, a distil size moves its prefix in front of "whisper", and a name
// that already has the form owner/name passes through unchanged.
TEST(WhisperHubRepo, NamesTheRepositoryOfEachSize) {
  const std::pair<const char*, const char*> cases[] = {
      {"tiny", "Systran/faster-whisper-tiny"},
      {"base.en", "Systran/faster-whisper-base.en"},
      {"large-v3", "Systran/faster-whisper-large-v3"},
      {"large", "Systran/faster-whisper-large-v3"},
      {"distil-large-v3", "Systran/faster-distil-whisper-large-v3"},
      {"distil-small.en", "Systran/faster-distil-whisper-small.en"},
      {"turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
      {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
      {"someone/their-whisper", "someone/their-whisper"},
  };
  for (const auto& [name, repo] : cases) EXPECT_EQ(whisper_hub_repo(name), repo) << name;
  // "../x" and "a/.." have a single slash like a valid name, so the slash alone is not enough: a
  // part that is ".." must be refused too.
  for (const char* name : {"huge", "distil-tiny", "../x", "a/b/c", "a/..", ""})
    EXPECT_EQ(whisper_hub_repo(name), std::nullopt) << name;
  // The cache folder is "models--" plus the repository name with its slash turned into "--", so
  // each repository is one folder directly under the hub directory.
  EXPECT_EQ(hub_repo_dir("/h", "Systran/faster-whisper-small"), fs::path("/h/models--Systran--faster-whisper-small"));
}

std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const char* const REPO = "Org/tiny-model";

// model.bin is far larger than the rest, so cuts at 200,000 and 250,000 bytes fall inside it. The
// other three are 23, 5 and 2 bytes, which makes 600,030 in total.
std::map<std::string, std::string> model_files() {
  return {{"model.bin", random_bytes(600'000)},
          {"config.json", R"({"alignment_heads": []})"},
          {"vocabulary.json", "[\"a\"]"},
          {"tokenizer.json", "{}"}};
}

struct Fetch {
  test::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path hub = tmp / "hub";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  // Repeated runs share the cache and keep appending to progress. With the default attempts a cut
  // can be retried inside one run; passing 1 makes the first cut final.
  fs::path run(const test::HubStandIn& stand_in, int attempts = 6) {
    HubFetch f;
    f.endpoint = stand_in.endpoint();
    f.attempts = attempts;
    f.timeout = std::chrono::seconds(5);
    f.on_progress = [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    return download_hub_snapshot(REPO, hub, f);
  }
  fs::path repo_dir() const { return hub_repo_dir(hub, REPO); }
};

// The cache as the hub's client leaves it, found again by the lookup after a restart, and not
// fetched a second time.
TEST(HubDownload, FirstUseFillsTheSharedCacheWhichIsFoundAgain) {
  const auto files = model_files();
  test::HubStandIn hub(REPO, files);
  Fetch fetch;
  const fs::path snapshot = fetch.run(hub);

  EXPECT_EQ(snapshot, fetch.repo_dir() / "snapshots" / hub.commit());
  EXPECT_EQ(test::read_file(fetch.repo_dir() / "refs" / "main"), hub.commit());
  for (const auto& [name, contents] : files) {
    const fs::path link = snapshot / name;
    ASSERT_TRUE(fs::is_symlink(link)) << name;
    const fs::path target = fs::read_symlink(link);
    // A link at snapshots/<commit>/<name> climbs two levels to the repository folder and then
    // enters blobs. Being relative, it still holds when the whole cache is moved.
    EXPECT_TRUE(target.is_relative()) << target;
    EXPECT_EQ(target.parent_path(), fs::path("../../blobs")) << target;
    EXPECT_EQ(test::read_file(link), contents) << name;
  }
  EXPECT_TRUE(fs::exists(fetch.repo_dir() / "blobs" / test::sha256_hex(files.at("model.bin"))));
  EXPECT_FALSE(fs::exists(snapshot / "README.md"));  // only what the engine needs
  // Finished blobs are named by a bare checksum without a dot, while a partial one ends in
  // ".incomplete", so an empty extension means the file is finished.
  for (const auto& e : fs::directory_iterator(fetch.repo_dir() / "blobs"))
    EXPECT_EQ(e.path().extension(), "") << "a partial file was left: " << e.path();
  ASSERT_FALSE(fetch.progress.empty());
  std::uint64_t total = 0;
  for (const auto& [_, contents] : files) total += contents.size();
  // The last report covers the four files together, 600,030 of 600,030 bytes, not just the file
  // fetched last.
  EXPECT_EQ(fetch.progress.back(), std::make_pair(total, total));
  for (size_t i = 1; i < fetch.progress.size(); ++i) EXPECT_LE(fetch.progress[i - 1].first, fetch.progress[i].first);

  // A restart: the lookup finds the snapshot by its repository name, and another download
  // finds every file cached.
  const WhisperModelLookup found = find_whisper_model(REPO, fetch.tmp / "data", fetch.hub);
  EXPECT_EQ(found.dir, snapshot) << found.problem;
  // Counted before the second run, so an unchanged number proves model.bin was not sent again;
  // small requests are still allowed.
  const int large = hub.large_body_requests();
  EXPECT_EQ(fetch.run(hub), snapshot);
  EXPECT_EQ(hub.large_body_requests(), large);
}

// A connection cut part-way is resumed where it stopped, within one download and across two
// (the part kept under its partial name).
TEST(HubDownload, ACutConnectionIsResumedWithARange) {
  const auto files = model_files();
  test::HubStandIn hub(REPO, files);
  hub.cut_after(200'000, 1);
  Fetch fetch;
  const fs::path snapshot = fetch.run(hub);
  EXPECT_EQ(test::read_file(snapshot / "model.bin"), files.at("model.bin"));
  // Range offsets count from zero: bytes 0 to 199,999 had arrived, so the next one wanted is
  // 200,000.
  EXPECT_EQ(hub.last_range(), "bytes=200000-");

  // A new Fetch has an empty cache, so model.bin is requested again and can be cut again.
  Fetch again;
  hub.cut_after(250'000, 1);
  try {
    again.run(hub, /*attempts=*/1);
    ADD_FAILURE() << "a cut with no second attempt succeeded";
  } catch (const HubError& e) {
    EXPECT_THAT(e.what(), HasSubstr("250000 of 600000 bytes"));
  }
  // The partial file carries the checksum of the finished contents, which lets a later run tie it
  // to the same file.
  const fs::path partial =
      again.repo_dir() / "blobs" / (test::sha256_hex(files.at("model.bin")) + ".incomplete");
  EXPECT_EQ(fs::file_size(partial), 250'000u);
  // Neither the link nor refs/main may exist yet, or a reader of the cache could take the
  // unfinished model for a complete one.
  EXPECT_FALSE(fs::exists(again.repo_dir() / "snapshots" / hub.commit() / "model.bin"));
  EXPECT_FALSE(fs::exists(again.repo_dir() / "refs" / "main"));
  // The same Fetch again, so the 250,000 bytes kept on disk count and just the remaining 350,000
  // are asked for.
  EXPECT_EQ(test::read_file(again.run(hub) / "model.bin"), files.at("model.bin"));
  EXPECT_EQ(hub.last_range(), "bytes=250000-");
  EXPECT_FALSE(fs::exists(partial));
}

TEST(HubDownload, ADamagedFileIsRefusedAndNothingIsPublished) {
  test::HubStandIn hub(REPO, model_files());
  hub.announce_wrong_checksum();
  Fetch fetch;
  try {
    fetch.run(hub);
    ADD_FAILURE() << "a file with the wrong checksum was taken";
  } catch (const HubError& e) {
    EXPECT_THAT(e.what(), HasSubstr("model.bin of Org/tiny-model arrived damaged"));
  }
  EXPECT_FALSE(fs::exists(fetch.repo_dir() / "snapshots"));
  EXPECT_FALSE(fs::exists(fetch.repo_dir() / "refs" / "main"));
  // The announced checksum is 64 times 'a', the length of a SHA-256 in hex, and a blob of that
  // name would pass for a good file later. The iterator throws if blobs is missing, so the folder
  // itself must exist.
  for (const auto& e : fs::directory_iterator(fetch.repo_dir() / "blobs"))
    EXPECT_NE(e.path().filename(), std::string(64, 'a')) << "the damaged file took its name";
  EXPECT_FALSE(find_whisper_model(REPO, fetch.tmp / "data", fetch.hub).dir);
}

TEST(HubDownload, SaysWhyWhenTheModelCannotBeHad) {
  // The cases share one cache, so each also runs over whatever the failures before it left there.
  Fetch fetch;
  {
    test::HubStandIn hub(REPO, model_files());
    hub.refuse_all();
    EXPECT_THROW(fetch.run(hub), HubError);
  }
  {
    test::HubStandIn other("Org/other", model_files());
    try {
      fetch.run(other);
      ADD_FAILURE();
    } catch (const HubError& e) {
      EXPECT_THAT(e.what(), HasSubstr("has no model Org/tiny-model"));
    }
  }
  {
    auto files = model_files();
    files.erase("vocabulary.json");
    test::HubStandIn not_whisper(REPO, files);
    try {
      fetch.run(not_whisper);
      ADD_FAILURE();
    } catch (const HubError& e) {
      EXPECT_THAT(e.what(), HasSubstr("is not a converted Whisper model"));
    }
  }
  HubFetch nowhere;
  nowhere.endpoint = "http://127.0.0.1:1";
  nowhere.timeout = std::chrono::seconds(2);
  EXPECT_THROW(download_hub_snapshot(REPO, fetch.hub, nowhere), HubError);
}

}  // namespace
}  // namespace tarnwick
