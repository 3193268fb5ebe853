// POST /api/uploads through a real server on loopback.
#include "app/api/uploads.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <future>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// 1024 bytes exactly, as a size in GB.
constexpr double KIB_IN_GB = 1024.0 / 1073741824.0;

// Sends uploads to the live server and looks at both places an upload leaves traces: the upload
// folder and the job table. The refusal tests check both, because a file without a job or a job
// without a file would be a half-finished upload.
class UploadsTest : public test::LiveServerTest {
 protected:
  // The part is declared as video/mp4 whatever the file is called, and the content is plain text
  // in these tests. Acceptance therefore turns on the file name and the size, not on the declared
  // type or on what the bytes hold.
  httplib::Result upload(const std::string& filename, const std::string& content) {
    httplib::MultipartFormDataItems items = {{"file", content, filename, "video/mp4"}};
    return client().Post("/api/uploads", items);
  }
  static std::string detail(const httplib::Result& r) {
    return nlohmann::json::parse(r->body).at("detail").get<std::string>();
  }
  // Lists whatever is in the folder, under any name, so a partly written or temporary file counts
  // as a leftover too. The order of the entries is unspecified, and callers compare only counts,
  // sets or each path by itself.
  std::vector<fs::path> stored_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(settings.upload_dir)) out.push_back(e.path());
    return out;
  }
};

}  // namespace

// Both kinds of slash end a folder name, so "dir.mp4/name" has no extension: its dot belongs to
// the folder. A name that is only a dot and letters, such as ".mp4", counts as having none either.
// The function merely extracts: ".avi" is returned here although uploads refuse it.
TEST(UploadExtension, LastComponentLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video.MP4", ".mp4"},   {"archive.tar.mkv", ".mkv"},     {".mp4", ""},
      {"noextension", ""},     {"trailing.", ""},               {"C:\\fakepath\\clip.MKV", ".mkv"},
      {"../../x.mp4", ".mp4"}, {"dir.mp4/name", ""},            {"", ""},
      {"movie.avi", ".avi"},   {"dir\\.mkv", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(upload_extension(name), ext) << name;
}

// A whole number keeps one decimal, so 2 is written "2.0", and this text is what the refusal of a
// large file quotes.
TEST(UploadExtension, LimitIsWrittenInItsShortestForm) {
  EXPECT_EQ(max_upload_size_text(8.0), "8.0");
  EXPECT_EQ(max_upload_size_text(0.5), "0.5");
  EXPECT_EQ(max_upload_size_text(2), "2.0");
}

TEST_F(UploadsTest, AcceptedFileIsStoredUnderTheJobIdAndQueued) {
  const auto r = upload("CLIP.MKV", "not really a video");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = nlohmann::json::parse(r->body).at("job_id");
  // The name on disk is the job's id plus the lower-cased extension, while the job record keeps
  // the name exactly as the client sent it.
  const fs::path stored = settings.upload_dir / (id + ".mkv");
  EXPECT_EQ(test::read_file(stored), "not really a video");

  Session s;
  const auto job = s.get_job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->filename, "CLIP.MKV");
  EXPECT_EQ(job->source_path, fs::absolute(stored).string());
}

TEST_F(UploadsTest, FileNamesAreStoredAsValidUtf8) {
  // U+FFFD in UTF-8, put in place of bytes that cannot be decoded. How many appear depends on the
  // damage: ED can never be followed by A0, so each of the three surrogate bytes is replaced by
  // itself, whereas E2 82 is a proper beginning of a character and becomes a single mark.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xE9.mp4", "caf" + replacement + ".mp4"},                    // Latin-1
      {"\xED\xA0\x80x.mkv", replacement + replacement + replacement + "x.mkv"},  // a surrogate
      {"\xC0\xAF.mp4", replacement + replacement + ".mp4"},            // an overlong slash
      {"cut\xE2\x82.mp4", "cut" + replacement + ".mp4"},  // cut short: one maximal subpart
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC.mp4", "caf\xC3\xA9 \xF0\x9F\x8E\xAC.mp4"},  // valid: kept
  };
  for (const auto& [sent, stored] : cases) {
    const auto r = upload(sent, "data");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    Session s;
    const auto job = s.get_job(nlohmann::json::parse(r->body).at("job_id").get<std::string>());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->filename, stored);
  }
}

TEST_F(UploadsTest, UnsupportedTypesAreRefusedAndNothingIsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"movie.avi", "Unsupported file type '.avi'. Use .mp4, .mkv, .mov or .webm"},
      {"noextension", "Unsupported file type ''. Use .mp4, .mkv, .mov or .webm"},
      {".mp4", "Unsupported file type ''. Use .mp4, .mkv, .mov or .webm"},
  };
  for (const auto& [name, message] : cases) {
    const auto r = upload(name, "data");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << name;
    EXPECT_EQ(detail(r), message);
  }
  // Checked once after all the refusals, so a file or job left by any of them would show.
  EXPECT_TRUE(stored_files().empty());
  Session s;
  EXPECT_TRUE(s.jobs_newest_first().empty());
}

TEST_F(UploadsTest, PhoneAndBrowserRecordingsAreTakenLikeMp4) {
  for (const char* name : {"phone.MOV", "screen.webm"}) {
    const auto r = upload(name, "data");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << name << ": " << r->body;
  }
  // A set, because the folder is listed in no fixed order. It also shows that ".MOV" was stored in
  // lower case.
  std::set<std::string> extensions;
  for (const auto& f : stored_files()) extensions.insert(fs::path(f).extension().string());
  EXPECT_EQ(extensions, (std::set<std::string>{".mov", ".webm"}));
}

TEST_F(UploadsTest, ClientPathsNeverChooseWhereTheFileGoes) {
  for (const char* name : {"../../x.mp4", "C:\\fakepath\\clip.MKV"}) {
    const auto r = upload(name, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << name;
  }
  // A file written through "../../" would land outside the upload folder and be missing from this
  // listing, so the count of two shows that both stayed inside.
  EXPECT_EQ(stored_files().size(), 2u);
  for (const auto& p : stored_files()) EXPECT_EQ(p.parent_path(), settings.upload_dir);
}

TEST_F(UploadsTest, LimitIsInclusiveAndOversizedUploadsLeaveNothing) {
  // The server runs in this process and shares the settings object, so the new limit holds for the
  // requests that follow. The value is 2 to the power -20, which a double holds exactly, so
  // rounding cannot blur the edge between 1024 and 1025 bytes.
  settings.max_upload_size_gb = KIB_IN_GB;
  const auto exact = upload("exact.mp4", std::string(1024, 'a'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);

  const auto over = upload("over.mp4", std::string(1025, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // The limit, the setting that holds it, and how large the upload was.
  EXPECT_EQ(detail(over).rfind("File exceeds max upload size of " + max_upload_size_text(KIB_IN_GB) +
                                   "GB (the max_upload_size_gb setting): this file is 0.",
                               0),
            0u)
      << detail(over);
  // The one file and the one job are those of the upload that fitted exactly.
  EXPECT_EQ(stored_files().size(), 1u);
  Session s;
  EXPECT_EQ(s.jobs_newest_first().size(), 1u);
}

TEST_F(UploadsTest, ChunkedUploadOverTheLimitIsCutOff) {
  settings.max_upload_size_gb = KIB_IN_GB;
  const std::string boundary = "----tarnwickboundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp4\"\r\n"
                           "Content-Type: video/mp4\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Counts the calls of the content provider, which the client repeats until done() is called or
  // sending fails. The first call sends the part's header and a block, later ones a block each,
  // and the last only the closing boundary. That makes 64 blocks of 4096 bytes, 262144 in all,
  // against a limit of 1024.
  size_t sent_chunks = 0;
  // No Content-Length: the library's own limit would not apply; ours must.
  const auto r = client().Post(
      "/api/uploads",
      [&](size_t, httplib::DataSink& sink) {
        if (sent_chunks == 0) sink.write(head.data(), head.size());
        if (sent_chunks < 64) {
          const std::string block(4096, 'z');
          sink.write(block.data(), block.size());
        } else {
          sink.write(tail.data(), tail.size());
          sink.done();
        }
        ++sent_chunks;
        return true;
      },
      "multipart/form-data; boundary=" + boundary);
  // The server answers 413 and closes without reading the rest, so the client may see the
  // connection reset while it is still sending instead of the answer.
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  // Holds whether or not the client got to see the answer, so this is the check that counts in
  // both cases.
  EXPECT_TRUE(stored_files().empty());
  Session s;
  EXPECT_TRUE(s.jobs_newest_first().empty());
}

TEST_F(UploadsTest, AnAbortedUploadLeavesNoFileAndNoJob) {
  const std::string boundary = "b0undary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.mp4\"\r\n\r\n" +
                           std::string(200000, 'q');  // far less than announced
  // Written by hand because the client library would announce the true length. Here 10000000 bytes
  // are promised and only about 200000 follow, so the server is left waiting in the middle of the
  // file part.
  const std::string request = "POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: 10000000\r\n\r\n" + body;
  test::send_raw(server.port(), request, std::chrono::milliseconds(300));
  // The server notices the closed connection when its read fails; give it a moment.
  for (int i = 0; i < 50 && !stored_files().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above stops as soon as the folder is empty and gives up after 50 waits of 100 ms,
  // about five seconds. A file that is still there by then counts as left behind.
  EXPECT_TRUE(stored_files().empty());
  Session s;
  EXPECT_TRUE(s.jobs_newest_first().empty());
}

TEST_F(UploadsTest, MissingFilePartIs422) {
  // A proper form whose only part has another name. The second request below is not a form at all,
  // and both count as a missing field rather than an unsupported file type.
  httplib::MultipartFormDataItems items = {{"other", "x", "a.mp4", "video/mp4"}};
  const auto r = client().Post("/api/uploads", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  const auto not_a_form = client().Post("/api/uploads", "{}", "application/json");
  ASSERT_TRUE(not_a_form);
  EXPECT_EQ(not_a_form->status, 422);
}

TEST_F(UploadsTest, TwoUploadsOfOneFileMakeTwoJobs) {
  const auto a = upload("same.mp4", "payload");
  const auto b = upload("same.mp4", "payload");
  ASSERT_TRUE(a && b);
  const std::string ida = nlohmann::json::parse(a->body).at("job_id");
  const std::string idb = nlohmann::json::parse(b->body).at("job_id");
  EXPECT_NE(ida, idb);
  EXPECT_EQ(stored_files().size(), 2u);
  Session s;
  const auto jobs = s.jobs_newest_first();
  ASSERT_EQ(jobs.size(), 2u);
  // Newest first, so the second upload leads even though the two were made right after each other.
  EXPECT_EQ(jobs[0]->id, idb);
  EXPECT_EQ(jobs[1]->id, ida);
}

TEST_F(UploadsTest, TheAnswerSaysWhetherTheJobWaitsItsTurn) {
  const auto first = upload("first.mp4", "payload");
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(first->body).at("queued"), false) << first->body;
  // The first job has to be finished before the queue is blocked on purpose, so that the only
  // thing the second upload can be waiting for is the task added below.
  wait_until_idle();

  std::promise<void> release;
  // A shared future can be copied, which the task needs because it captures the gate by value. The
  // task waits on it until release is given its value, keeping the queue busy for as long as the
  // test wants.
  auto gate = release.get_future().share();
  enqueue(
      "process_video", [gate](const std::string&) { gate.wait(); }, "another job");
  const auto second = upload("second.mp4", "payload");
  // Opened before the checks, once the answer has been received. Without it the blocked task could
  // never end, and wait_until_idle() below would not return.
  release.set_value();
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body).at("queued"), true) << second->body;
  wait_until_idle();
}

TEST_F(UploadsTest, AFullDiskIsSaidPlainly) {
  // The store refuses the new job the way SQLite does on a full disk.
  const std::string db = settings.database_url.substr(std::string("sqlite:///").size());
  // The trigger becomes part of the database file, so it also acts on the server's own connection.
  // Each insert into the job table is then aborted with SQLite's wording for a full disk, without
  // filling a real one.
  ASSERT_EQ(test::run_command({"/usr/bin/python3", "-c",
                               "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                               "c.execute(\"CREATE TRIGGER full BEFORE INSERT ON job BEGIN SELECT "
                               "RAISE(ABORT, 'database or disk is full'); END\"); c.commit()",
                               db}),
            0);
  const auto r = upload("talk.mp4", "payload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(detail(r).rfind("Not enough disk space", 0), 0u) << r->body;
  // The upload itself was in order and only its job could not be saved. The file must go as well,
  // or it would stay with no job pointing to it.
  EXPECT_TRUE(stored_files().empty());
}

TEST(ServerErrorDetail, NamesFullAndReadOnlyDisks) {
  const std::string full = "Not enough disk space";
  const std::string ro = "Tarnwick cannot write to its data folder";
  const struct {
    // An exception_ptr keeps the real type of each error, so system_error, filesystem_error and
    // runtime_error fit in one table without being cut down to their common base.
    std::exception_ptr error;
    std::string starts_with;
  } cases[] = {
      {std::make_exception_ptr(
           std::system_error(ENOSPC, std::generic_category(), "cannot write x")),
       full},
      {std::make_exception_ptr(
           fs::filesystem_error("cannot commit", std::error_code(EDQUOT, std::generic_category()))),
       full},
      {std::make_exception_ptr(
           std::runtime_error("database error while committing: database or disk is full")),
       full},
      {std::make_exception_ptr(
           std::system_error(EROFS, std::generic_category(), "cannot create x")),
       ro},
      {std::make_exception_ptr(std::runtime_error(
           "database error while committing: attempt to write a readonly database")),
       ro},
      {std::make_exception_ptr(std::runtime_error("something else")), "Internal Server Error"},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "x")),
       "Internal Server Error"},
  };
  // The table covers two ways of telling the cause: by error code, where ENOSPC and EDQUOT both
  // count as full, and by message text for database errors, which carry no code. An ENOENT is a
  // system error too but says nothing about the disk, so it gets the general answer.
  for (const auto& c : cases) {
    try {
      // Rethrown and caught by reference, so the function receives the original object and can
      // still find out its real type.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(server_error_detail(e).rfind(c.starts_with, 0), 0u) << e.what();
    }
  }
}

// The optional choice fields, before or after the file part: a valid set is stored with the
// job and shown after the job's other members; any bad value is 422 naming the field, and
// then neither a file nor a job remains.
TEST_F(UploadsTest, ChoiceFieldsAreCheckedStoredAndShown) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // The order matters: fields at even positions are sent before the file part and those at odd
    // positions after it.
    Fields fields;
    std::string refused_field;  // empty: accepted
  };
  // Other parts first, however many: the choice after them is still read and checked.
  Fields after_many;
  // The 80 notes take positions 0 to 79, so max_clips gets position 80, which is even. It is
  // therefore sent ahead of the file, behind the 40 notes with even positions, and its value of 99
  // must still be refused.
  for (int i = 0; i < 80; ++i) after_many.push_back({"note" + std::to_string(i), "x"});
  after_many.push_back({"max_clips", "99"});
  // Limits are tried at their edges: 1 and 20 clips pass, 0 and 21 do not; 5 and 180 seconds pass,
  // 4.9 and 181 do not. Some values are refused for their form alone: "1e2" would be 100, well
  // within range. The minimum must be below the maximum, so 30 with 30 fails and the error names
  // min_seconds.
  const Case cases[] = {
      {{}, ""},
      {{{"crop_mode", "face_follow"}, {"max_clips", "20"}, {"min_seconds", "5"},
        {"max_seconds", "180"}, {"censor", "false"}, {"caption_style", "pop"}, {"whisper_model", "turbo"}}, ""},
      {{{"crop_mode", "center_crop"}, {"max_clips", "1"}, {"censor", "true"},
        {"caption_style", "active_word"}, {"min_seconds", "12.5"}}, ""},
      {{{"max_seconds", "30"}, {"caption_style", ""}}, ""},  // an empty value is no choice
      {{{"crop_mode", "zoom"}}, "crop_mode"},
      {{{"crop_mode", "BLUR_PAD"}}, "crop_mode"},
      {{{"max_clips", "0"}}, "max_clips"},
      {{{"max_clips", "21"}}, "max_clips"},
      {{{"max_clips", "2.5"}}, "max_clips"},
      {{{"max_clips", "-3"}}, "max_clips"},
      {{{"min_seconds", "4.9"}}, "min_seconds"},
      {{{"max_seconds", "181"}}, "max_seconds"},
      {{{"max_seconds", "1e2"}}, "max_seconds"},
      {{{"min_seconds", "30"}, {"max_seconds", "30"}}, "min_seconds"},
      {{{"min_seconds", "90"}}, "min_seconds"},  // above the setting's 60 s maximum
      {{{"censor", "maybe"}}, "censor"},
      {{{"caption_style", "comic"}}, "caption_style"},
      {{{"caption_style", std::string(5000, 'x')}}, "caption_style"},
      {after_many, "max_clips"},
      {{{"whisper_model", "distil-large-v3"}}, ""},
      {{{"whisper_model", "huge"}}, "whisper_model"},
      {{{"whisper_model", "../models/x"}}, "whisper_model"},
      {{{"whisper_model", "someone/model"}}, "whisper_model"},  // sizes only, not any repository
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? "no fields" : c.fields[0].first + "=" + c.fields[0].second);
    // In the second case, crop_mode, min_seconds, censor and whisper_model go before the file, and
    // max_clips, max_seconds and caption_style after it. An empty file name and type make a part
    // an ordinary form field.
    httplib::MultipartFormDataItems items;
    for (size_t i = 0; i < c.fields.size(); ++i)
      if (i % 2 == 0) items.push_back({c.fields[i].first, c.fields[i].second, "", ""});
    items.push_back({"file", "payload", "talk.mp4", "video/mp4"});
    for (size_t i = 0; i < c.fields.size(); ++i)
      if (i % 2 == 1) items.push_back({c.fields[i].first, c.fields[i].second, "", ""});
    // Accepted cases leave their file and job in place for the rest of the loop, so a refusal is
    // measured against the counts just before it and not against zero.
    const size_t files_before = stored_files().size();
    const size_t jobs_before = Session().jobs_newest_first().size();
    const auto r = client().Post("/api/uploads", items);
    ASSERT_TRUE(r);
    if (!c.refused_field.empty()) {
      EXPECT_EQ(r->status, 422) << r->body;
      // The message must begin with the field's name and a colon, which shows that the right field
      // was blamed.
      EXPECT_EQ(detail(r).rfind(c.refused_field + ":", 0), 0u) << detail(r);
      EXPECT_EQ(stored_files().size(), files_before);
      EXPECT_EQ(Session().jobs_newest_first().size(), jobs_before);
      continue;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string id = nlohmann::json::parse(r->body).at("job_id");
    const auto shown = client().Get("/api/jobs/" + id);
    ASSERT_TRUE(shown);
    // The plain json type sorts its keys by name; ordered_json keeps them as they came, which the
    // comparison of names below depends on.
    const auto job = nlohmann::ordered_json::parse(shown->body);
    std::vector<std::string> names;
    for (const auto& [k, v] : job.items()) names.push_back(k);
    // The whole list is compared, so a member that is added, dropped or moved in the answer fails
    // here, including for a job uploaded with no choices.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "id", "filename", "status", "progress", "current_step_label",
                         "error_message", "duration_seconds", "crop_mode", "created_at",
                         "updated_at", "max_clips", "min_seconds", "max_seconds", "censor",
                         "caption_style", "whisper_model", "speech_engine", "speech_model",
                         "speech_notice", "clips", "estimated_seconds_left"}));
    std::map<std::string, std::string> given(c.fields.begin(), c.fields.end());
    const auto expect_member = [&](const std::string& name, const nlohmann::ordered_json& v) {
      EXPECT_EQ(job.at(name), v) << name;
    };
    // A field that was not sent and one sent empty both show as null. The third accepted case
    // sends an empty caption_style for this reason.
    const auto text_or_null = [&](const std::string& name) {
      const auto it = given.find(name);
      return it == given.end() || it->second.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(it->second);
    };
    // Numbers are compared by value in this library, so "5" read here as 5.0 matches whether the
    // answer writes 5 or 5.0.
    const auto number_or_null = [&](const std::string& name) {
      const auto it = given.find(name);
      return it == given.end() ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(std::stod(it->second));
    };
    // The only choice here with a default in place of null: a job sent without it shows
    // "blur_pad". Looking with count() first keeps the index operator from adding an empty entry
    // to the map.
    expect_member("crop_mode", given.count("crop_mode") ? given["crop_mode"] : "blur_pad");
    expect_member("caption_style", text_or_null("caption_style"));
    expect_member("whisper_model", text_or_null("whisper_model"));
    expect_member("min_seconds", number_or_null("min_seconds"));
    expect_member("max_seconds", number_or_null("max_seconds"));
    expect_member("max_clips", given.count("max_clips")
                                   ? nlohmann::ordered_json(std::stoll(given["max_clips"]))
                                   : nlohmann::ordered_json(nullptr));
    // Three outcomes are kept apart: true, false, and null when nothing was chosen. A job that
    // asked for false must not look like one that left the matter open.
    expect_member("censor", given.count("censor")
                                ? nlohmann::ordered_json(given["censor"] == "true")
                                : nlohmann::ordered_json(nullptr));
  }
}
