// The SQLite store and its sessions.
//
// Session contract (the tasks rely on it):
//  (1) commit() writes, for each record the session holds, only the fields changed through this
//      session since it last read the record; other columns keep what other sessions committed.
//  (2) after commit(), every record the session holds is re-read from the store, so a task that
//      commits and then reads clip->start_time sees a trim committed meanwhile.
//  (3) refresh() re-reads one record at once.
// Records are handed out as shared_ptr from an identity map: getting the same id twice from one
// session gives the same object. A session is used by one thread; each thread or request opens
// its own (one connection each). Writing transactions use BEGIN IMMEDIATE with a busy timeout,
// so concurrent sessions wait for each other instead of failing with "database is locked".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/job.h"

namespace tarnwick {

// Creates every table and index that does not exist yet, and adds the columns a database from
// an earlier version lacks. Throws
// std::runtime_error when the database cannot be opened or the tables created.
void init_db();

class Session {
 public:
  // Opens a connection to settings.database_url ("sqlite:///<path>"; any other form throws).
  Session();
  ~Session();  // rolls back nothing: uncommitted changes are simply dropped
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::shared_ptr<Job> get_job(const std::string& id);    // nullptr when absent
  std::shared_ptr<Clip> get_clip(const std::string& id);  // nullptr when absent
  std::vector<std::shared_ptr<Job>> jobs_newest_first();  // by created_at, descending
  std::vector<std::shared_ptr<Clip>> clips_of_job(const std::string& job_id);  // stored order

  // Makes a new record known to the session (inserted at the next commit). Adding a record the
  // session already holds is harmless.
  void add(const std::shared_ptr<Job>& job);
  void add(const std::shared_ptr<Clip>& clip);

  void commit();
  void refresh(Job& job);

  // Removes the job's row, its clips' rows and their edited words, in one transaction of its
  // own (records the session holds are not touched). Nothing happens for an unknown id.
  void delete_job(const std::string& job_id);

  // A clip's edited caption words (the JSON text set_clip_words stored), or nothing when its
  // captions were never edited. set_clip_words replaces them at once, in its own transaction.
  std::optional<std::string> clip_words(const std::string& clip_id);
  void set_clip_words(const std::string& clip_id, const std::string& words_json);
  // Like set_clip_words, but written by the next commit(), in its transaction: words and the
  // clip's new revision are stored together or not at all.
  void stage_clip_words(const std::string& clip_id, const std::string& words_json);

  // This machine's measured speed of a stage (seconds of work per second of video), from
  // earlier jobs, or nothing before the first measurement. Recording blends the new figure
  // with the kept one and is committed at once.
  std::optional<double> stage_speed(const std::string& stage);
  void record_stage_speed(const std::string& stage, double seconds_per_second);
  void refresh(Clip& clip);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the store looked like at one moment, for caches of answers computed from it: two
// equal stamps mean nothing was committed in between. Commits of this process are counted
// exactly; commits of other programs are seen through the database files changing.
struct StoreStamp {
  std::uint64_t commits = 0;  // commits of this process that wrote something
  std::int64_t db_mtime_ns = 0, db_size = 0, wal_mtime_ns = 0, wal_size = 0, wal_ino = 0;
  bool operator==(const StoreStamp&) const = default;
};

// The stamp now. Take it before reading: an answer read after a stamp is current as long as
// store_stamp() still equals it.
StoreStamp store_stamp();

}  // namespace tarnwick
