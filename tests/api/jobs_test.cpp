/*
 * Checks what the job list and the single-job answer show, by writing jobs and clips straight to
 * the store and reading them back over HTTP from a live server. Writes go through a short-lived
 * Session that must commit before the request whose answer depends on it. Most reads go through
 * one helper, which checks status and content type before it parses, while the member-order test
 * reads the raw body because parsing would lose the order. One test also changes the database file
 * through SQLite directly, so an answer kept from an earlier read would be noticed.
 */
#include "app/api/jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class JobsApi : public test::LiveServerTest {
 protected:
  // The job's id exists as soon as the object is made, so the path can be built from it before
  // anything is saved. No file is created at that path; these tests read only the stored record.
  // Both times are set to the given moment, which lets a test choose the order of jobs without
  // waiting.
  std::shared_ptr<Job> add_job(const std::string& name, DateTime created) {
    auto job = std::make_shared<Job>();
    job->filename = name;
    job->source_path = (dir / "uploads" / (job->id + ".mp4")).string();
    job->created_at = created;
    job->updated_at = created;
    Session s;
    s.add(job);
    s.commit();
    return job;
  }

  // Uses EXPECT throughout because the ASSERT macros return without a value and cannot stand in a
  // function that returns json. With no response at all it returns JSON null, so the caller's
  // comparisons fail instead of reading a missing result.
  json get_json(const std::string& path, int expected_status) {
    auto res = client().Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return json::parse(res->body);
  }
};

TEST_F(JobsApi, ListIsEmptyThenNewestFirst) {
  EXPECT_EQ(get_json("/api/jobs", 200), json::array());
  const auto now = utc_now();
  // Saved in the order middle, newest, oldest, so neither the order of insertion nor its reverse
  // gives the expected list; only sorting by time does.
  auto middle = add_job("middle.mp4", now - 1h);
  auto newest = add_job("newest.mp4", now);
  auto oldest = add_job("oldest.mp4", now - 2h);
  const json list = get_json("/api/jobs", 200);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], newest->id);
  EXPECT_EQ(list[1]["id"], middle->id);
  EXPECT_EQ(list[2]["id"], oldest->id);
  // The list is a summary: it leaves out the clips, and the server's own file path is shown
  // neither here nor in the single-job answer.
  EXPECT_FALSE(list[0].contains("source_path"));
  EXPECT_FALSE(list[0].contains("clips"));
}

TEST_F(JobsApi, AJustUploadedJobShowsItsStartingState) {
  auto job = add_job("talk.mp4", utc_now());
  auto res = client().Get("/api/jobs/" + job->id);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Members in their documented order, straight from the wire.
  const std::string& body = res->body;
  // Holds where each key first appears in the body. Sorted positions mean the keys come in the
  // listed order.
  std::vector<size_t> at;
  for (const char* key : {"\"id\"", "\"filename\"", "\"status\"", "\"progress\"",
                          "\"current_step_label\"", "\"error_message\"", "\"duration_seconds\"",
                          "\"crop_mode\"", "\"created_at\"", "\"updated_at\"", "\"clips\""})
    at.push_back(body.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;
  // A key that is not found gives npos, the largest size_t, which breaks the sorting unless it
  // stands at the end. Checking the last entry closes that gap, so the two checks together prove
  // that all the keys are present.
  EXPECT_EQ(at.back() == std::string::npos, false) << body;
  const json j = json::parse(body);
  EXPECT_EQ(j["status"], "pending");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_EQ(j["current_step_label"], "Queued");
  EXPECT_EQ(j["duration_seconds"], nullptr);
  EXPECT_EQ(j["error_message"], nullptr);
  EXPECT_EQ(j["crop_mode"], "blur_pad");
  EXPECT_EQ(j["clips"], json::array());
  EXPECT_EQ(j["created_at"], to_iso(job->created_at));
  EXPECT_FALSE(j.contains("source_path"));
}

TEST_F(JobsApi, ACompletedJobWithAFailedClipShowsBoth) {
  auto job = add_job("talk.mp4", utc_now());
  std::vector<std::string> clip_ids;
  {
    // The session lives in its own block, so it is committed and gone before the request is made.
    Session s;
    auto j = s.get_job(job->id);
    j->status = JobStatus::COMPLETED;
    j->progress = 100;
    j->current_step_label = "Done";
    j->duration_seconds = 95.25;
    j->error_message = "Clip 2 failed: ffmpeg exited with 1";
    for (int i = 0; i < 3; ++i) {
      auto c = std::make_shared<Clip>();
      c->job_id = job->id;
      // Gives starts of 30, 20 and 10 seconds, the reverse of the order of saving. The check on
      // clip ids below therefore fails if the answer sorts clips by start time.
      c->start_time = 30 - i * 10;
      c->end_time = c->start_time + 8.5;
      c->title = "moment " + std::to_string(i);
      c->status = i == 1 ? ClipStatus::FAILED : ClipStatus::COMPLETED;
      // Only the failed clip, number 1, goes without a path, which the answer must show as null
      // rather than leave out or fill in.
      if (i != 1) c->output_path = (dir / "outputs" / (c->id + ".mp4")).string();
      clip_ids.push_back(c->id);
      s.add(c);
    }
    s.commit();
  }
  const json j = get_json("/api/jobs/" + job->id, 200);
  EXPECT_EQ(j["status"], "completed");
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["error_message"], "Clip 2 failed: ffmpeg exited with 1");
  EXPECT_EQ(j["duration_seconds"], 95.25);
  ASSERT_EQ(j["clips"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(j["clips"][i]["id"], clip_ids[i]);  // stored order
  EXPECT_EQ(j["clips"][1]["status"], "failed");
  EXPECT_EQ(j["clips"][1]["output_path"], nullptr);
  EXPECT_EQ(j["clips"][0]["output_path"], (dir / "outputs" / (clip_ids[0] + ".mp4")).string());
}

// The first two reads have no write between them, so anything the server keeps between requests
// has had its chance to be filled before the changes begin.
TEST_F(JobsApi, RepeatedReadsFollowEveryCommit) {
  auto job = add_job("talk.mp4", utc_now());
  const std::string path = "/api/jobs/" + job->id;
  EXPECT_EQ(get_json(path, 200)["progress"], 0);
  EXPECT_EQ(get_json(path, 200)["progress"], 0);
  for (int step = 1; step <= 5; ++step) {
    {
      Session s;
      // The object from get_job() belongs to this session, so changing its member and committing
      // is enough to store the new progress.
      s.get_job(job->id)->progress = step * 10;
      // Adding a clip halfway shows that new rows are noticed as well as changed ones: the clip
      // count reads 0, 0, 1, 1, 1 over the five steps.
      if (step == 3) {
        auto c = std::make_shared<Clip>();
        c->job_id = job->id;
        c->title = "new clip";
        s.add(c);
      }
      s.commit();
    }
    const json j = get_json(path, 200);
    EXPECT_EQ(j["progress"], step * 10);
    EXPECT_EQ(j["clips"].size(), step >= 3 ? 1u : 0u);
  }
  // Another program writing the file directly is seen too.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "pellmoor.db").c_str(), &db), SQLITE_OK);
  // Waits up to five seconds for a lock held by the server's connection instead of failing at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "UPDATE job SET current_step_label = 'Edited elsewhere' WHERE id = '" +
                          job->id + "'";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(get_json(path, 200)["current_step_label"], "Edited elsewhere");
}

TEST_F(JobsApi, UnknownIdsAreAnswered404) {
  add_job("talk.mp4", utc_now());
  // A well-formed id that no job has, malformed ones, an encoded space, a very long one and one
  // holding SQL must all get the same answer. The list read afterwards shows that the table and
  // its one job are still there.
  for (const std::string& id : {new_id(), std::string("not-a-uuid"), std::string("%20"),
                               std::string(300, 'a'), std::string("x';DROP TABLE job;--")}) {
    EXPECT_EQ(get_json("/api/jobs/" + id, 404), json({{"detail", "Job not found"}})) << id;
  }
  EXPECT_EQ(get_json("/api/jobs", 200).size(), 1u);
}

}  // namespace
