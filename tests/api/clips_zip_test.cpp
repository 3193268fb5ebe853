// The clips archive through the real server on loopback, read back with the real unzip.
#include "app/api/clips_zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "app/config.h"
#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// SetUp commits one completed job, and the tests hang their clips on it through add_clip. Job
// status stays COMPLETED throughout, so differences in the archive come from the clips alone.
class ClipsZip : public test::LiveServerTest {
 protected:
  std::string job_id;

  void SetUp() override {
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job->status = JobStatus::COMPLETED;
    job_id = job->id;
    Session s;
    s.add(job);
    s.commit();
  }

  // A clip in `status`; with `file`, its render holds that text.
  std::string add_clip(const std::string& title, ClipStatus status,
                       const std::optional<std::string>& file) {
    // Status and file are set independently, so a test can pair PENDING or FAILED with a file that
    // an earlier render left behind. Without `file`, output_path stays unset and nothing is
    // written to disk.
    auto clip = std::make_shared<Clip>();
    clip->job_id = job_id;
    clip->title = title;
    clip->status = status;
    clip->end_time = 2;
    if (file) {
      fs::create_directories(settings.output_dir);
      test::write_file(settings.output_dir / (clip->id + ".mp4"), *file);
      clip->output_path = (settings.output_dir / (clip->id + ".mp4")).string();
    }
    Session s;
    s.add(clip);
    s.commit();
    return clip->id;
  }

  // The archive's entries by name, each with its content; fails the test when it is not 200.
  std::map<std::string, std::string> download() {
    const auto res = client().Get(("/api/jobs/" + job_id + "/clips.zip").c_str());
    EXPECT_TRUE(res);
    // EXPECT_TRUE does not stop the function, so this return keeps a failed request from being
    // dereferenced below.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    const fs::path zip = dir / "all.zip";
    test::write_file(zip, res->body);
    // `unzip -t` checks the stored checksums without writing files, so a damaged archive is
    // reported separately from a wrong name or content.
    EXPECT_EQ(test::run_command({"unzip", "-tq", zip.string()}), 0);
    const fs::path out = dir / "unzipped";
    // Leftovers from an earlier call in the same test would mix into the result, and unzip would
    // ask before overwriting them.
    fs::remove_all(out);
    EXPECT_EQ(test::run_command({"unzip", "-q", zip.string(), "-d", out.string()}), 0);
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(out))
      entries[e.path().filename().string()] = test::read_file(e.path());
    return entries;
  }
};

TEST_F(ClipsZip, HoldsEveryClipWithAFileAndNamesThePreviousCutsOlder) {
  add_clip("Ready", ClipStatus::COMPLETED, "ready");
  add_clip("Words edited", ClipStatus::PENDING, "before the edit");
  add_clip("Trimmed", ClipStatus::RENDERING, "before the trim");
  add_clip("Render failed again", ClipStatus::FAILED, "last good");
  add_clip("Never rendered", ClipStatus::PENDING, std::nullopt);
  // Five clips give four entries: "Never rendered" has no file and is left out. Of the rest, the
  // COMPLETED clip alone keeps its plain name; PENDING, RENDERING and FAILED ones get " (older)"
  // before the extension.
  const std::map<std::string, std::string> want = {
      {"Ready.mp4", "ready"},
      {"Words edited (older).mp4", "before the edit"},
      {"Trimmed (older).mp4", "before the trim"},
      {"Render failed again (older).mp4", "last good"},
  };
  EXPECT_EQ(download(), want);
}

TEST_F(ClipsZip, IsServedWhileEveryClipRendersAgain) {
  add_clip("First", ClipStatus::PENDING, "one");
  add_clip("Second", ClipStatus::RENDERING, "two");
  const std::map<std::string, std::string> want = {{"First (older).mp4", "one"},
                                                   {"Second (older).mp4", "two"}};
  EXPECT_EQ(download(), want);
}

TEST_F(ClipsZip, WithoutAnyFileIsNotFound) {
  add_clip("Waiting", ClipStatus::PENDING, std::nullopt);
  const auto res = client().Get(("/api/jobs/" + job_id + "/clips.zip").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(client().Get("/api/jobs/no-such-job/clips.zip")->status, 404);
}

// One clip's download carries the name the archive would give it, in the header the browser
// saves the file under; a clip without a file, or no clip, is 404.
TEST_F(ClipsZip, OneClipDownloadsUnderItsArchiveName) {
  // The colon and the question mark each become an underscore, giving "Well_ damn_.mp4". In the
  // header's filename* form the space is then written as %20, while the plain filename is the
  // fixed "clip.mp4".
  const std::string ready = add_clip("Well: damn?", ClipStatus::COMPLETED, "ready");
  const std::string waiting = add_clip("Waiting", ClipStatus::PENDING, std::nullopt);
  const auto res = client().Get(("/api/clips/" + ready + "/download").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ready");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  // As sent: the client library decodes percent escapes in the header values it reads.
  const std::string request = "GET /api/clips/" + ready + "/download HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
  const std::string raw = test::send_raw(server.port(), request);
  EXPECT_NE(raw.find("\r\nContent-Disposition: attachment; filename=\"clip.mp4\"; "
                     "filename*=UTF-8''Well_%20damn_.mp4\r\n"),
            std::string::npos)
      << raw;
  // Byte ranges count from 0 and include both ends, so 1-2 of "ready" is "ea". The partial answer
  // must still carry the download name.
  const auto part =
      client().Get(("/api/clips/" + ready + "/download").c_str(), {{"Range", "bytes=1-2"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "ea");
  EXPECT_NE(part->get_header_value("Content-Disposition"), "");
  // An existing clip without a render and an unknown id are answered alike, and neither error may
  // carry a Content-Disposition header, or a browser could save the error body as a file.
  for (const std::string& id : {waiting, std::string("no-such-clip")}) {
    const auto missing = client().Get(("/api/clips/" + id + "/download").c_str());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << id;
    EXPECT_FALSE(missing->has_header("Content-Disposition")) << id;
  }
}

// Device names that Windows reserves get an underscore after the stem whatever their case, so
// "con.mp4" becomes "con_.mp4.mp4", while "CONSOLE" merely begins like one and stays. A replaced
// multi-byte character yields one underscore, not one per byte. A title of dots alone falls back
// to "clip".
TEST(ZipEntryName, IsSafeOnEverySystem) {
  const struct {
    std::string title;
    std::string name;
  } cases[] = {
      {"Plain title", "Plain title.mp4"},
      {"Well: damn?", "Well_ damn_.mp4"},
      {"CON", "CON_.mp4"},
      {"con.mp4", "con_.mp4.mp4"},
      {"Lpt1", "Lpt1_.mp4"},
      {"COM\xC2\xB9", "COM\xC2\xB9_.mp4"},
      {"CONSOLE", "CONSOLE.mp4"},
      {"invoice\xE2\x80\xAEgpj.exe", "invoice_gpj.exe.mp4"},
      {"\xE2\x81\xA6isolated\xE2\x81\xA9 \xE2\x80\x8Fmark", "_isolated_ _mark.mp4"},
      {"Caf\xC3\xA9 \xE2\x80\x94 ok", "Caf\xC3\xA9 \xE2\x80\x94 ok.mp4"},
      {"...", "clip.mp4"},
      {"tab\there", "tab_here.mp4"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case keeps the numbering of duplicates out of this table.
    std::set<std::string> taken;
    EXPECT_EQ(zip_entry_name(c.title, taken), c.name) << c.title;
  }
}

TEST(ZipEntryName, TellsApartTitlesThatDifferOnlyInCase) {
  // One set is passed to all four calls and remembers the names already given. "take" collides
  // with "Take" because some file systems ignore case, so it gets " (2)". The suffix counts as
  // part of the name: "Take (older)" is still free, and the next clash puts the number before the
  // suffix.
  std::set<std::string> taken;
  EXPECT_EQ(zip_entry_name("Take", taken), "Take.mp4");
  EXPECT_EQ(zip_entry_name("take", taken), "take (2).mp4");
  EXPECT_EQ(zip_entry_name("Take", taken, " (older)"), "Take (older).mp4");
  EXPECT_EQ(zip_entry_name("Take", taken, " (older)"), "Take (2) (older).mp4");
}

}  // namespace
