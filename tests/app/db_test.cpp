/*
 * Runs the job and clip store against a real SQLite file in a scratch directory. The global
 * settings name the database, init_db creates or upgrades its tables, and Session objects then
 * read and write it. Records taken from a session are shared objects that a test changes in place,
 * and commit writes the changed fields. To see what reached the disk, tests read through a second
 * session or a plain SQLite connection. The cases cover the schema, upgrades, round trips,
 * competing sessions, failed commits and a file replaced while the program runs.
 */
#include "app/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/config.h"
#include "app/models/record_members.h"
#include "support/test_support.h"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

// Googletest builds a new fixture object for each test, so each one starts with its own directory
// and an empty database.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings have to point at the scratch directory before init_db runs, since init_db takes
    // the database location from them.
    test::use_scratch_settings(dir.path());
    init_db();
  }

  // Rows of a query on a separate, plain connection: what is really in the file.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    sqlite3* db = nullptr;
    // These are EXPECT and not ASSERT checks because a fatal assertion can only be used in a
    // function that returns void.
    EXPECT_EQ(sqlite3_open((dir / "pellmoor.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::vector<std::vector<std::string>> rows;
    // A statement without result rows, such as DROP TABLE, is carried out by the first
    // sqlite3_step, which then ends the loop. That lets tests change the file through this helper
    // too.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for a NULL column, and building a std::string from that is
        // undefined. The word NULL stands in for it, so a NULL cannot be told from that same text.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // open statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Stores one job in a session that ends with the function. The object returned belongs to no
  // live session, so tests use it for its id and as the expected values; changing it writes
  // nothing.
  std::shared_ptr<Job> store_job(const std::string& name = "talk.mp4") {
    auto job = std::make_shared<Job>();
    job->filename = name;
    job->source_path = (dir / "uploads" / (job->id + ".mp4")).string();
    Session s;
    s.add(job);
    s.commit();
    return job;
  }

  // Takes the id of a job, not the object, and like store_job returns a clip whose session is
  // gone. Tests that want to change it load it again.
  std::shared_ptr<Clip> store_clip(const std::string& job_id, double start, double end) {
    auto clip = std::make_shared<Clip>();
    clip->job_id = job_id;
    clip->start_time = start;
    clip->end_time = end;
    clip->title = "a moment";
    Session s;
    s.add(clip);
    s.commit();
    return clip;
  }

  test::TempDir dir;
};

TEST_F(StoreTest, TablesAndColumnsInOrderWithTheClipIndex) {
  auto columns = [&](const std::string& table) {
    std::vector<std::string> names;
    for (auto& row : query("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
    return names;
  };
  // The order counts as well as the names. The columns the first schema lacked stand at the end,
  // which is where ALTER TABLE ADD COLUMN puts them, so a new file and an upgraded one can agree.
  EXPECT_EQ(columns("job"),
            (std::vector<std::string>{"id", "filename", "source_path", "status", "progress",
                                      "current_step_label", "error_message", "duration_seconds",
                                      "crop_mode", "created_at", "updated_at", "max_clips",
                                      "min_seconds", "max_seconds", "censor", "caption_style",
                                      "whisper_model", "speech_engine", "speech_model",
                                      "speech_notice"}));
  EXPECT_EQ(columns("clip"),
            (std::vector<std::string>{"id", "job_id", "start_time", "end_time", "title", "reason",
                                      "virality_score", "transcript_text", "status", "output_path",
                                      "created_at", "updated_at", "revision"}));
  const auto index = query("PRAGMA index_list(clip)");
  ASSERT_FALSE(index.empty());
  // Field 1 of index_list is the index's name and field 2 of index_info the indexed column, so the
  // test does not depend on what the index is called.
  EXPECT_EQ(query("PRAGMA index_info(" + index[0][1] + ")")[0][2], "job_id");
  // Write-ahead logging is recorded in the database file itself, which is why this separate
  // connection reports it.
  EXPECT_EQ(query("PRAGMA journal_mode")[0][0], "wal");
}

// The store reads and writes the columns its records' member lists name, in that order; the
// schema a database is made with (and the columns added since) must hold each of them.
TEST_F(StoreTest, SchemaHoldsEveryRecordMemberInOrder) {
  const auto columns = [&](const std::string& table) {
    std::vector<std::string> names;
    for (auto& row : query("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
    return names;
  };
  // The argument is used only for its type: decltype(record) selects the member list of Job or
  // Clip.
  const auto members = [](auto record) {
    std::vector<std::string> names;
    for_each_record_member<decltype(record)>([&](const auto& m) { names.push_back(m.name); });
    return names;
  };
  EXPECT_EQ(columns("job"), members(Job{}));
  EXPECT_EQ(columns("clip"), members(Clip{}));
}

TEST_F(StoreTest, StartingTwiceCreatesNothingNewAndLosesNothing) {
  auto job = store_job();
  auto clip = store_clip(job->id, 1.5, 20.25);
  // The sql column holds the text of each CREATE statement, so a table that was rebuilt
  // differently shows up here, not just an added or missing one.
  const auto schema = query("SELECT type, name, sql FROM sqlite_master ORDER BY name");

  // SetUp has already called init_db once, so these are the second and third starts on the same
  // file.
  init_db();
  init_db();

  EXPECT_EQ(query("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  Session s;
  ASSERT_NE(s.get_job(job->id), nullptr);
  auto again = s.get_clip(clip->id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->end_time, 20.25);
  EXPECT_EQ(query("SELECT count(*) FROM job")[0][0], "1");
}

// A database file made by the first schema (no choice columns), with a job and a clip in it.
TEST(StoreUpgrade, AnOlderDatabaseGainsTheChoiceColumnsAndKeepsItsRows) {
  // This is not a StoreTest, because that fixture's SetUp would make the current tables first. The
  // old file has to be in place before init_db sees the directory.
  test::TempDir dir;
  test::use_scratch_settings(dir.path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "pellmoor.db").c_str(), &db), SQLITE_OK);
  const char* old_schema = R"sql(
    CREATE TABLE job (id VARCHAR NOT NULL, filename VARCHAR NOT NULL,
      source_path VARCHAR NOT NULL, status VARCHAR(18) NOT NULL, progress INTEGER NOT NULL,
      current_step_label VARCHAR NOT NULL, error_message VARCHAR, duration_seconds FLOAT,
      crop_mode VARCHAR(11) NOT NULL, created_at DATETIME NOT NULL,
      updated_at DATETIME NOT NULL, PRIMARY KEY (id));
    CREATE TABLE clip (id VARCHAR NOT NULL, job_id VARCHAR NOT NULL, start_time FLOAT NOT NULL,
      end_time FLOAT NOT NULL, title VARCHAR NOT NULL, reason VARCHAR NOT NULL,
      virality_score INTEGER NOT NULL, transcript_text VARCHAR NOT NULL,
      status VARCHAR(9) NOT NULL, output_path VARCHAR, created_at DATETIME NOT NULL,
      updated_at DATETIME NOT NULL, PRIMARY KEY (id), FOREIGN KEY (job_id) REFERENCES job (id));
    CREATE INDEX ix_clip_job_id ON clip (job_id);
    INSERT INTO job VALUES ('j1', 'talk.mp4', '/u/j1.mp4', 'completed', 100, 'Done', NULL, 151.5,
      'center_crop', '2026-01-02 03:04:05.000001', '2026-01-02 03:04:05.000002');
    INSERT INTO clip VALUES ('c1', 'j1', 1.5, 20.25, 'a moment', 'loud', 77, 'hello', 'completed',
      '/o/c1.mp4', '2026-01-02 03:04:06.000000', '2026-01-02 03:04:06.000000');
  )sql";
  ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the upgrade, so that no other connection is holding the file while its tables
  // change.
  sqlite3_close(db);

  init_db();
  init_db();  // a second start finds the columns there

  Session s;
  auto job = s.get_job("j1");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->filename, "talk.mp4");
  EXPECT_EQ(job->status, JobStatus::COMPLETED);
  EXPECT_EQ(job->crop_mode, CropMode::CENTER_CROP);
  EXPECT_EQ(job->duration_seconds, 151.5);
  // The old row has no values for the added columns, so the choices read back as unset.
  EXPECT_FALSE(job->max_clips || job->min_seconds || job->max_seconds || job->censor ||
               job->caption_style);
  const auto clips = s.clips_of_job("j1");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]->virality_score, 77);
  EXPECT_EQ(clips[0]->revision, 0);  // its render is of the clip as it is

  // The upgraded file stores choices and revisions like a new one.
  clips[0]->revision = 2;
  job->max_clips = 3;
  job->censor = false;
  job->caption_style = CaptionStyle::POP;
  job->crop_mode = CropMode::FACE_FOLLOW;
  // The job is already known to this session, so adding it again changes nothing. The clip is not
  // added at all, yet its new revision is stored: commit finds changes in loaded records by
  // itself.
  s.add(job);
  s.commit();
  Session again;
  auto back = again.get_job("j1");
  EXPECT_EQ(back->max_clips, 3);
  // A choice of false must not come back as unset, because an empty optional does not compare
  // equal to false.
  EXPECT_EQ(back->censor, false);
  EXPECT_EQ(back->caption_style, CaptionStyle::POP);
  EXPECT_EQ(back->crop_mode, CropMode::FACE_FOLLOW);
  EXPECT_FALSE(back->min_seconds.has_value());
  EXPECT_EQ(again.get_clip("c1")->revision, 2);
}

TEST_F(StoreTest, NewJobReadsBackWithItsDefaults) {
  auto job = std::make_shared<Job>();
  job->id = new_id();
  job->filename = "talk.mp4";
  job->source_path = "/data/uploads/talk.mp4";
  {
    // The inner block ends this session before the next one opens, so the values below come from
    // the database and not from the object in memory.
    Session s;
    s.add(job);
    s.commit();
  }
  Session s;
  auto back = s.get_job(job->id);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->status, JobStatus::PENDING);
  EXPECT_EQ(back->progress, 0);
  EXPECT_EQ(back->current_step_label, "Queued");
  EXPECT_EQ(back->crop_mode, CropMode::BLUR_PAD);
  EXPECT_FALSE(back->error_message.has_value());
  EXPECT_FALSE(back->duration_seconds.has_value());
  EXPECT_EQ(back->created_at, job->created_at);  // microseconds survive the round trip
  EXPECT_EQ(back->updated_at, job->updated_at);
  // Enumerations are stored as their text values, date-times as naive UTC with microseconds.
  const auto row = query("SELECT status, crop_mode, created_at FROM job")[0];
  EXPECT_EQ(row[0], "pending");
  EXPECT_EQ(row[1], "blur_pad");
  // The time differs on each run, so only its length is compared: 26 characters, meaning that all
  // six digits of the fraction are written even when they end in zeros.
  EXPECT_EQ(row[2].size(), std::string("2026-01-02 03:04:05.123456").size()) << row[2];
}

TEST_F(StoreTest, EveryValueSurvivesTheRoundTrip) {
  auto job = std::make_shared<Job>();
  // Both kinds of quote would break a statement made by pasting the text into SQL, and the other
  // letters need UTF-8 kept intact.
  job->filename = "Grüße \"quoted\" 'and' 日本.mkv";
  job->source_path = "C:/Users/me/AppData/Local/Tarnwick/uploads/x.mkv";
  job->status = JobStatus::FINDING_HIGHLIGHTS;
  job->progress = 55;
  job->current_step_label = "Finding highlights";
  job->error_message = "line one\nline two";
  // The comparison below is exact. Text with six decimals would turn this into 3600.123457 and the
  // clip's end of 1e-7 into zero.
  job->duration_seconds = 3600.123456789;
  job->crop_mode = CropMode::CENTER_CROP;
  // Counted from the Unix epoch this is 2026-01-02 03:04:05.000001. The single microsecond at the
  // end would vanish in any step that keeps only milliseconds.
  job->created_at = DateTime{} + std::chrono::microseconds(1767323045000001);
  auto clip = std::make_shared<Clip>();
  clip->job_id = job->id;
  // A negative start, an empty title and a negative score are no sensible clip, but the store
  // keeps what it is given and leaves range checks to its callers.
  clip->start_time = -0.1;
  clip->end_time = 1e-7;
  clip->title = "";
  clip->reason = "because";
  clip->virality_score = -3;
  clip->transcript_text = "x\ty";
  clip->status = ClipStatus::FAILED;
  clip->output_path = "/out/" + clip->id + ".mp4";
  {
    Session s;
    s.add(job);
    s.add(clip);
    s.commit();
  }
  Session s;
  auto j = s.get_job(job->id);
  auto c = s.get_clip(clip->id);
  ASSERT_TRUE(j && c);
  EXPECT_EQ(j->filename, job->filename);
  EXPECT_EQ(j->source_path, job->source_path);
  EXPECT_EQ(j->status, job->status);
  EXPECT_EQ(j->progress, job->progress);
  EXPECT_EQ(j->current_step_label, job->current_step_label);
  EXPECT_EQ(j->error_message, job->error_message);
  EXPECT_EQ(j->duration_seconds, job->duration_seconds);
  EXPECT_EQ(j->crop_mode, job->crop_mode);
  EXPECT_EQ(j->created_at, job->created_at);
  EXPECT_EQ(c->job_id, clip->job_id);
  EXPECT_EQ(c->start_time, clip->start_time);
  EXPECT_EQ(c->end_time, clip->end_time);
  EXPECT_EQ(c->title, clip->title);
  EXPECT_EQ(c->reason, clip->reason);
  EXPECT_EQ(c->virality_score, clip->virality_score);
  EXPECT_EQ(c->transcript_text, clip->transcript_text);
  EXPECT_EQ(c->status, clip->status);
  EXPECT_EQ(c->output_path, clip->output_path);
  // Clearing an optional stores NULL.
  j->error_message.reset();
  s.commit();
  EXPECT_EQ(query("SELECT error_message FROM job")[0][0], "NULL");
}

TEST_F(StoreTest, SessionsChangingDifferentFieldsOfOneClipKeepAllFour) {
  auto job = store_job();
  auto clip = store_clip(job->id, 10, 20);

  Session trim, render;
  // Both sessions read before either writes, so each has its own object with the times 10 and 20.
  auto a = trim.get_clip(clip->id);
  auto b = render.get_clip(clip->id);
  a->start_time = 12;
  a->end_time = 25;
  // The two sessions change separate columns. The object b still says 10 to 20 when the trim
  // commits 12 to 25, so a commit that wrote whole rows would undo the trim.
  b->status = ClipStatus::COMPLETED;
  b->output_path = "/out/x.mp4";
  trim.commit();
  render.commit();  // must not write back the start and end it read before the trim

  // After its commit, the render session sees the trim committed meanwhile.
  EXPECT_EQ(b->start_time, 12);
  EXPECT_EQ(b->end_time, 25);

  Session check;
  auto c = check.get_clip(clip->id);
  EXPECT_EQ(c->start_time, 12);
  EXPECT_EQ(c->end_time, 25);
  EXPECT_EQ(c->status, ClipStatus::COMPLETED);
  EXPECT_EQ(c->output_path, "/out/x.mp4");
}

TEST_F(StoreTest, SameFieldChangedTwiceTheLaterCommitWins) {
  auto job = store_job();
  Session first, second;
  // The returned pointer is dropped at once, so the session itself has to keep the object alive
  // for commit to find the change.
  first.get_job(job->id)->progress = 30;
  second.get_job(job->id)->progress = 40;
  second.commit();
  // There is no conflict check between sessions. This one read its job before 40 was stored, and
  // its 30 still replaces it.
  first.commit();
  EXPECT_EQ(Session().get_job(job->id)->progress, 30);
}

TEST_F(StoreTest, RefreshRereadsAndDropsUncommittedChanges) {
  auto job = store_job();
  Session mine, other;
  auto j = mine.get_job(job->id);
  j->current_step_label = "not committed";
  other.get_job(job->id)->status = JobStatus::TRANSCRIBING;
  other.commit();
  // Refresh has to replace the values in the object and also the state that commit compares them
  // with.
  mine.refresh(*j);
  EXPECT_EQ(j->status, JobStatus::TRANSCRIBING);
  EXPECT_EQ(j->current_step_label, "Queued");
  // Nothing is left to write after a refresh.
  other.get_job(job->id)->current_step_label = "Transcribing";
  other.commit();
  // If the label still counted as changed, this commit would put Queued back over Transcribing.
  mine.commit();
  EXPECT_EQ(Session().get_job(job->id)->current_step_label, "Transcribing");
}

TEST_F(StoreTest, OneObjectPerIdWithinASession) {
  auto job = store_job();
  Session s;
  auto a = s.get_job(job->id);
  auto b = s.get_job(job->id);
  // Comparing shared pointers compares addresses, so this asks for the very same object. Two
  // objects for one row could carry rival changes into one commit.
  EXPECT_EQ(a, b);
  auto listed = s.jobs_newest_first();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], a);
  s.add(a);  // harmless
  // The copy has the same id but another address. Adding it fails right away, with a logic_error,
  // and does not wait for commit.
  auto impostor = std::make_shared<Job>(*a);
  EXPECT_THROW(s.add(impostor), std::logic_error);
  EXPECT_EQ(s.get_job("no-such-id"), nullptr);
  EXPECT_EQ(s.get_clip("no-such-id"), nullptr);
}

TEST_F(StoreTest, JobsNewestFirstAndClipsInStoredOrder) {
  auto older = std::make_shared<Job>();
  older->filename = "older.mp4";
  older->created_at = utc_now() - 1h;
  // The newer job keeps the creation time it got when constructed, about an hour after the one set
  // above.
  auto newer = std::make_shared<Job>();
  newer->filename = "newer.mp4";
  {
    Session s;
    s.add(newer);  // added first, but made later
    s.add(older);
    s.commit();
  }
  std::vector<std::string> ids;
  {
    Session s;
    for (int i = 0; i < 6; ++i) {
      auto c = std::make_shared<Clip>();
      c->job_id = newer->id;
      c->title = "clip " + std::to_string(i);
      // Clip 0 starts at 100 and clip 5 at 95, with a creation time five minutes earlier. Sorting
      // by either field would therefore return the list backwards, while ids records the order of
      // adding.
      c->start_time = 100 - i;  // neither time nor id follows the stored order
      c->created_at = utc_now() - std::chrono::minutes(i);
      ids.push_back(c->id);
      s.add(c);
    }
    s.commit();
  }
  Session s;
  auto jobs = s.jobs_newest_first();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->filename, "newer.mp4");
  EXPECT_EQ(jobs[1]->filename, "older.mp4");
  std::vector<std::string> got;
  for (auto& c : s.clips_of_job(newer->id)) got.push_back(c->id);
  EXPECT_EQ(got, ids);
  EXPECT_TRUE(s.clips_of_job(older->id).empty());
}

TEST_F(StoreTest, AFailedCommitWritesNothing) {
  auto job = store_job();
  Session other;
  auto fresh = std::make_shared<Job>();
  fresh->filename = "fresh.mp4";
  auto duplicate = std::make_shared<Job>();
  // This session never loaded the stored job, so add has nothing to compare the id with and
  // accepts it. The clash appears only when commit inserts the row.
  duplicate->id = job->id;  // the primary key is taken
  duplicate->filename = "duplicate.mp4";
  // The valid job is added ahead of the failing one, so the test can tell a commit that is one
  // transaction from one that stores records singly.
  other.add(fresh);
  other.add(duplicate);
  EXPECT_THROW(other.commit(), std::runtime_error);
  Session check;
  EXPECT_EQ(check.get_job(job->id)->filename, "talk.mp4");
  EXPECT_EQ(check.get_job(fresh->id), nullptr);  // rolled back with the failing insert
}

TEST_F(StoreTest, ConcurrentWritersNeverSeeDatabaseIsLocked) {
  auto job = store_job();
  std::vector<std::string> clip_ids;
  for (int i = 0; i < 4; ++i) clip_ids.push_back(store_clip(job->id, i, i + 10)->id);

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      // An exception that leaves a thread's function ends the whole program, so it is caught here
      // and kept for the check at the end.
      try {
        int n = 0;
        while (!stop) {
          // Each round uses a new session. If a transaction begins as a reader and another
          // connection commits before its first write, SQLite refuses that write at once, and no
          // waiting time helps.
          Session s;
          // Read first, then write: the pattern a deferred transaction cannot survive.
          auto c = s.get_clip(clip_ids[t % clip_ids.size()]);
          auto j = s.get_job(job->id);
          // Six threads share four clips: 0 and 4 use the first, 1 and 5 the second. Even threads
          // write the status and odd ones the start, and all of them compete for the progress of
          // the one job.
          if (t % 2) {
            c->start_time = n;
          } else {
            c->status = (n % 2) ? ClipStatus::RENDERING : ClipStatus::PENDING;
          }
          j->progress = n % 100;
          if (n % 5 == 0) {
            auto extra = std::make_shared<Clip>();
            extra->job_id = job->id;
            extra->title = "extra";
            s.add(extra);
          }
          s.commit();
          ++n;
          ++commits;
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(e.what());
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  // Joining comes before the locals are read: after it no thread can touch failures, so the mutex
  // is no longer needed.
  for (auto& th : threads) th.join();
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Guards against a pass in which the threads reported no error but hardly got any work done.
  EXPECT_GT(commits.load(), 50);
}

TEST_F(StoreTest, UnsupportedOrUnopenableDatabasesFailWithAClearMessage) {
  struct Case {
    std::string url;
    std::string message_part;
  };
  // An in-memory database belongs to a single connection, so separate sessions would not share it.
  // The last case has a valid form but fails on opening, because SQLite creates a missing file but
  // not missing directories.
  const std::vector<Case> cases = {
      {"postgresql://localhost/tarnwick", "Unsupported database_url"},
      {"sqlite://", "Unsupported database_url"},
      {"sqlite:///:memory:", "Unsupported database_url"},
      {"sqlite:///" + (dir / "missing" / "dir" / "x.db").string(), "cannot open database"},
  };
  for (const auto& c : cases) {
    // The settings are global and init_db reads the location afresh on each call. The next test's
    // SetUp points them at its own directory again.
    settings.database_url = c.url;
    try {
      init_db();
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(StoreTest, ASessionAfterTheFileWasReplacedSeesTheNewFile) {
  store_job();
  { Session s; EXPECT_EQ(s.jobs_newest_first().size(), 1u); }  // a pooled connection now
  // On POSIX systems a removed file stays readable through handles that are already open, so a
  // connection kept from before would go on showing the old job.
  std::filesystem::remove(dir / "pellmoor.db");
  // The log and shared-memory files belong to the old database and have to go with it, or they
  // would lie beside a new file they do not match. Removing a file that is not there is no error.
  std::filesystem::remove(dir / "pellmoor.db-wal");
  std::filesystem::remove(dir / "pellmoor.db-shm");
  init_db();
  Session s;
  EXPECT_TRUE(s.jobs_newest_first().empty());
}

}  // namespace

TEST_F(StoreTest, EditedWordsAndSpeedsAreAddedToAnOlderDatabaseAndGoWithTheirJob) {
  // A database made before edited words and speeds were kept, with a job and a clip in it.
  query("DROP TABLE clip_words");
  // SetUp has just made these tables, so dropping them gives the state of an older file. The
  // init_db call further down has to bring them back without losing the rows stored in between.
  query("DROP TABLE stage_speed");
  const auto job = store_job();
  auto clip = std::make_shared<Clip>();
  clip->job_id = job->id;
  clip->title = "t";
  {
    Session s;
    s.add(clip);
    s.commit();
  }
  const auto other = store_job("other.mp4");
  init_db();

  Session s;
  ASSERT_TRUE(s.get_clip(clip->id));
  EXPECT_FALSE(s.clip_words(clip->id));
  s.set_clip_words(clip->id, R"([{"start":1,"end":2,"text":"hi"}])");
  // The second call replaces the first, as a clip has one list of edited words. The text is
  // compared character by character, so it has to come back exactly as given.
  s.set_clip_words(clip->id, R"([{"start":1,"end":2,"text":"hello"}])");
  EXPECT_EQ(s.clip_words(clip->id), R"([{"start":1,"end":2,"text":"hello"}])");

  EXPECT_FALSE(s.stage_speed("render"));
  s.record_stage_speed("render", 2.0);
  s.record_stage_speed("render", 4.0);
  // The result is the mean of the two recorded speeds: (2 + 4) / 2 = 3.
  EXPECT_DOUBLE_EQ(*s.stage_speed("render"), 3.0);

  s.delete_job(job->id);
  // No commit follows delete_job, and this count runs on another connection, so the deletion must
  // already be in the file when delete_job returns. The one job left is the other one.
  EXPECT_EQ(query("SELECT count(*) FROM job")[0][0], "1");
  EXPECT_EQ(query("SELECT count(*) FROM clip")[0][0], "0");
  EXPECT_EQ(query("SELECT count(*) FROM clip_words")[0][0], "0");
  EXPECT_TRUE(Session().get_job(other->id));
}
