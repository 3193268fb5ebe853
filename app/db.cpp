// SQLite behind the store sessions.
//
// Invariants kept here:
//  (1) every connection has a busy timeout, and every writing transaction starts with
//      BEGIN IMMEDIATE, so a writer waits for the lock instead of failing with SQLITE_BUSY
//      (a deferred BEGIN that reads first cannot be rescued by the busy handler);
//  (2) an UPDATE names only the columns whose values differ from the session's snapshot, and
//      column names come from the fixed tables below, never from input;
//  (3) a connection is used by one session at a time; idle ones wait in a small pool, because
//      opening one per request (file open, WAL shared memory, schema parse) costs more than
//      answering a small query.
#include "app/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "app/config.h"
#include "app/models/record_members.h"
#include "app/platform/file_handle.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace {

// Commits of this process that wrote something (see store_stamp).
std::atomic<std::uint64_t> _commits_done{0};

// How long a writer waits for another connection's transaction before giving up.
constexpr int BUSY_TIMEOUT_MS = 15000;
// Idle connections kept for reuse: one per HTTP server thread, plus the worker's.
constexpr size_t MAX_IDLE_CONNECTIONS = 72;

[[noreturn]] void _fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("database error while " + what + ": " +
                           (db ? sqlite3_errmsg(db) : "out of memory"));
}

std::string _database_path(const std::string& url) {
  const std::string prefix = "sqlite:///";
  if (url.rfind(prefix, 0) != 0 || url.size() == prefix.size() ||
      url.find('?') != std::string::npos || url.substr(prefix.size()) == ":memory:")
    throw std::runtime_error("Unsupported database_url '" + url +
                             "': expected sqlite:///<path to the database file>");
  return url.substr(prefix.size());
}

// Process-wide SQLite options, set once before the first connection. Allocation statistics
// take a global mutex on every allocation, which every server thread would queue on; no
// connection is used by two threads at once, so the per-connection mutexes can go too.
void _configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails harmlessly (SQLITE_MISUSE) if something initialised SQLite first.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  });
}

// One SQLite connection and its prepared statements.
class Connection {
 public:
  explicit Connection(std::string path) : path_(std::move(path)) {
    _configure_sqlite();
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open database " + path_ + ": " + msg);
    }
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    if (const auto info = platform::file_info(utf8_path(path_))) {
      dev_ = info->device;
      ino_ = info->identity;
    }
  }
  ~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }

  // True while the file under path() is still the one this connection opened (a test, or a
  // user, may have replaced it).
  bool still_current() const {
    const auto info = platform::file_info(utf8_path(path_));
    return info && info->device == dev_ && info->identity == ino_;
  }

  void exec(const char* sql, const std::string& what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _fail(db_, what);
  }

  // A cached statement, reset and with its bindings cleared.
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      _fail(db_, "preparing \"" + sql + "\"");
    cache_.emplace(sql, stmt);
    return stmt;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Resets a statement when the scope ends, so no read transaction outlives its query (a
// lingering reader would keep the WAL from being checkpointed).
class StatementUse {
 public:
  StatementUse(Connection& c, const std::string& sql) : c_(c), stmt_(c.prepare(sql)) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else throws.
  bool step(const std::string& what) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    _fail(c_.db(), what);
  }

 private:
  Connection& c_;
  sqlite3_stmt* stmt_;
};

class ConnectionPool {
 public:
  std::unique_ptr<Connection> checkout(const std::string& path) {
    std::vector<std::unique_ptr<Connection>> stale;
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->path() == path && c->still_current()) return c;  // `stale` closes after unlock
        stale.push_back(std::move(c));
      }
    }
    return std::make_unique<Connection>(path);
  }

  void give_back(std::unique_ptr<Connection> c) {
    if (!sqlite3_get_autocommit(c->db())) return;  // a transaction is still open: drop it
    std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

// Never destroyed: a detached worker thread may still hold a session while the process exits.
ConnectionPool& _pool() {
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}

// --- values <-> columns ---------------------------------------------------------------------

// Stored as "YYYY-MM-DD HH:MM:SS.ffffff" (always six digits, so text order is time order).
std::string _db_time(DateTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<microseconds>(t - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// Reads what _db_time writes; also accepts a 'T' separator and fewer fraction digits.
DateTime _parse_db_time(const std::string& s) {
  using namespace std::chrono;
  size_t at = 0;
  const auto number = [&](size_t digits, char then) -> int {
    int v = 0;
    for (size_t i = 0; i < digits; ++i, ++at) {
      if (at >= s.size() || s[at] < '0' || s[at] > '9')
        throw std::runtime_error("unreadable date-time in the database: '" + s + "'");
      v = v * 10 + (s[at] - '0');
    }
    if (then) {
      if (at >= s.size() || (s[at] != then && !(then == ' ' && s[at] == 'T')))
        throw std::runtime_error("unreadable date-time in the database: '" + s + "'");
      ++at;
    }
    return v;
  };
  const int y = number(4, '-'), mo = number(2, '-'), d = number(2, ' ');
  const int h = number(2, ':'), mi = number(2, ':'), sec = number(2, 0);
  long long micros = 0;
  if (at < s.size() && s[at] == '.') {
    long long scale = 100000;  // fewer than six digits are a fraction, not a count
    for (++at; at < s.size() && scale > 0 && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10)
      micros += (s[at] - '0') * scale;
  }
  const sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)},
                                      std::chrono::day{static_cast<unsigned>(d)}};
  return DateTime{day} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::string _column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

void _bind(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void _bind(sqlite3_stmt* s, int i, long long v) { sqlite3_bind_int64(s, i, v); }
void _bind(sqlite3_stmt* s, int i, double v) { sqlite3_bind_double(s, i, v); }
void _bind(sqlite3_stmt* s, int i, DateTime v) { _bind(s, i, _db_time(v)); }
void _bind(sqlite3_stmt* s, int i, JobStatus v) { _bind(s, i, std::string(to_text(v))); }
void _bind(sqlite3_stmt* s, int i, ClipStatus v) { _bind(s, i, std::string(to_text(v))); }
void _bind(sqlite3_stmt* s, int i, CropMode v) { _bind(s, i, std::string(to_text(v))); }
void _bind(sqlite3_stmt* s, int i, CaptionStyle v) { _bind(s, i, std::string(to_text(v))); }
void _bind(sqlite3_stmt* s, int i, bool v) { sqlite3_bind_int(s, i, v ? 1 : 0); }
template <typename T>
void _bind(sqlite3_stmt* s, int i, const std::optional<T>& v) {
  if (v)
    _bind(s, i, *v);
  else
    sqlite3_bind_null(s, i);
}

void _read(sqlite3_stmt* s, int i, std::string& v) { v = _column_text(s, i); }
void _read(sqlite3_stmt* s, int i, long long& v) { v = sqlite3_column_int64(s, i); }
void _read(sqlite3_stmt* s, int i, double& v) { v = sqlite3_column_double(s, i); }
void _read(sqlite3_stmt* s, int i, DateTime& v) { v = _parse_db_time(_column_text(s, i)); }
void _read(sqlite3_stmt* s, int i, JobStatus& v) { v = job_status_from_text(_column_text(s, i)); }
void _read(sqlite3_stmt* s, int i, ClipStatus& v) { v = clip_status_from_text(_column_text(s, i)); }
void _read(sqlite3_stmt* s, int i, CropMode& v) { v = crop_mode_from_text(_column_text(s, i)); }
void _read(sqlite3_stmt* s, int i, CaptionStyle& v) {
  v = caption_style_from_text(_column_text(s, i));
}
void _read(sqlite3_stmt* s, int i, bool& v) { v = sqlite3_column_int(s, i) != 0; }
template <typename T>
void _read(sqlite3_stmt* s, int i, std::optional<T>& v) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    v.reset();
  } else {
    T x{};
    _read(s, i, x);
    v = std::move(x);
  }
}

// One column of a record type: its name and how to compare, bind and read the field.
// Plain function pointers: this runs for every field of every row read.
template <typename R>
struct Column {
  const char* name;
  bool (*same)(const R&, const R&);
  void (*bind)(sqlite3_stmt*, int, const R&);
  void (*read)(sqlite3_stmt*, int, R&);
};

template <auto FIELD, typename R>
bool _same_field(const R& a, const R& b) {
  return a.*FIELD == b.*FIELD;
}
template <auto FIELD, typename R>
void _bind_field(sqlite3_stmt* s, int i, const R& r) {
  _bind(s, i, r.*FIELD);
}
template <auto FIELD, typename R>
void _read_field(sqlite3_stmt* s, int i, R& r) {
  _read(s, i, r.*FIELD);
}

template <typename R, auto FIELD>
constexpr Column<R> _column(const char* name) {
  return {name, &_same_field<FIELD, R>, &_bind_field<FIELD, R>, &_read_field<FIELD, R>};
}

// A record with every field about to be overwritten by a row; copying it avoids the id and
// clock readings of a default-constructed record.
template <typename R>
R _blank() {
  static const R blank{};
  return blank;
}

template <typename R, size_t I>
Column<R> _column_at() {
  constexpr auto member = std::get<I>(RecordMembers<R>::ALL);
  return _column<R, member.field>(member.name);
}

template <typename R, size_t... I>
std::vector<Column<R>> _columns_of(std::index_sequence<I...>) {
  return {_column_at<R, I>()...};
}

template <typename R>
struct TableName;

template <>
struct TableName<Job> {
  static constexpr const char* NAME = "job";
  static constexpr const char* KIND = "job";
};

template <>
struct TableName<Clip> {
  static constexpr const char* NAME = "clip";
  static constexpr const char* KIND = "clip";
};

// A stored record's table: its columns are the record's members (app/models/record_members.h).
template <typename R>
struct Table : TableName<R> {
  static const std::vector<Column<R>>& columns() {
    static const std::vector<Column<R>> cols = _columns_of<R>(
        std::make_index_sequence<std::tuple_size_v<decltype(RecordMembers<R>::ALL)>>());
    return cols;
  }
};

template <typename R>
const std::string& _select_sql() {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    bool first = true;
    for (const auto& c : Table<R>::columns()) {
      if (!first) s += ", ";
      s += c.name;
      first = false;
    }
    return s + " FROM " + Table<R>::NAME;
  }();
  return sql;
}

template <typename R>
const std::string& _insert_sql() {
  static const std::string sql = [] {
    std::string names, marks;
    for (const auto& c : Table<R>::columns()) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += c.name;
      marks += "?";
    }
    return std::string("INSERT INTO ") + Table<R>::NAME + " (" + names + ") VALUES (" + marks + ")";
  }();
  return sql;
}

template <typename R>
void _read_row(sqlite3_stmt* s, R& r) {
  const auto& cols = Table<R>::columns();
  for (size_t i = 0; i < cols.size(); ++i) cols[i].read(s, static_cast<int>(i), r);
}

// The records of one type that a session holds, with the values last read from the store.
template <typename R>
class IdentityMap {
 public:
  struct Entry {
    std::shared_ptr<R> record;
    R snapshot;          // the stored values as this session last saw them
    bool stored = false;  // false until the INSERT of a record added to the session commits
  };

  std::shared_ptr<R> find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : entries_[it->second].record;
  }

  // Holds a record read from the store, or gives the one already held under that id.
  std::shared_ptr<R> hold_stored(R&& row) {
    if (auto held = find(row.id)) return held;
    auto record = std::make_shared<R>(row);
    index_.emplace(row.id, entries_.size());
    entries_.push_back(Entry{record, std::move(row), true});
    return record;
  }

  void add(const std::shared_ptr<R>& record) {
    if (!record) throw std::invalid_argument("cannot add an empty record to a session");
    auto it = index_.find(record->id);
    if (it != index_.end()) {
      if (entries_[it->second].record == record) return;
      throw std::logic_error(std::string("another ") + Table<R>::KIND + " with id " + record->id +
                             " is already held by this session");
    }
    index_.emplace(record->id, entries_.size());
    entries_.push_back(Entry{record, *record, false});
  }

  Entry* entry_of(const R& record) {
    auto it = index_.find(record.id);
    if (it == index_.end() || entries_[it->second].record.get() != &record) return nullptr;
    return &entries_[it->second];
  }

  std::vector<Entry>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Entry> entries_;  // in the order the session came to hold them
};

template <typename R>
std::optional<R> _select_by_id(Connection& c, const std::string& id) {
  StatementUse st(c, _select_sql<R>() + " WHERE id = ?");
  _bind(st.get(), 1, id);
  if (!st.step(std::string("reading ") + Table<R>::KIND + " " + id)) return std::nullopt;
  R row = _blank<R>();
  _read_row(st.get(), row);
  return row;
}

template <typename R>
void _insert(Connection& c, const R& r) {
  StatementUse st(c, _insert_sql<R>());
  const auto& cols = Table<R>::columns();
  for (size_t i = 0; i < cols.size(); ++i) cols[i].bind(st.get(), static_cast<int>(i + 1), r);
  st.step(std::string("saving new ") + Table<R>::KIND + " " + r.id);
}

// Writes the fields of `r` that differ from `snapshot`; nothing when none does.
template <typename R>
void _update_changed(Connection& c, const R& snapshot, const R& r) {
  const auto& cols = Table<R>::columns();
  std::vector<size_t> changed;
  for (size_t i = 1; i < cols.size(); ++i)  // column 0 is the primary key
    if (!cols[i].same(snapshot, r)) changed.push_back(i);
  if (changed.empty()) return;
  std::string sql = std::string("UPDATE ") + Table<R>::NAME + " SET ";
  for (size_t k = 0; k < changed.size(); ++k) {
    if (k) sql += ", ";
    sql += cols[changed[k]].name;
    sql += " = ?";
  }
  sql += " WHERE id = ?";
  StatementUse st(c, sql);
  int i = 1;
  for (size_t k : changed) cols[k].bind(st.get(), i++, r);
  _bind(st.get(), i, snapshot.id);
  st.step(std::string("saving ") + Table<R>::KIND + " " + snapshot.id);
}

template <typename R>
bool _has_changes(IdentityMap<R>& map) {
  const auto& cols = Table<R>::columns();
  for (auto& e : map.entries()) {
    if (!e.stored) return true;
    for (size_t i = 1; i < cols.size(); ++i)
      if (!cols[i].same(e.snapshot, *e.record)) return true;
  }
  return false;
}

template <typename R>
void _reread_all(Connection& c, IdentityMap<R>& map) {
  for (auto& e : map.entries()) {
    if (!e.stored) continue;
    if (auto row = _select_by_id<R>(c, e.snapshot.id)) {
      *e.record = *row;
      e.snapshot = std::move(*row);
    }
  }
}

template <typename R>
void _refresh(Connection& c, IdentityMap<R>& map, R& record) {
  auto* entry = map.entry_of(record);
  const std::string& id = entry ? entry->snapshot.id : record.id;
  auto row = _select_by_id<R>(c, id);
  if (!row)
    throw std::runtime_error(std::string("cannot refresh ") + Table<R>::KIND + " " + id +
                             ": it is not in the store");
  record = *row;
  if (entry) entry->snapshot = std::move(*row);
}

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS job (
  id VARCHAR NOT NULL,
  filename VARCHAR NOT NULL,
  source_path VARCHAR NOT NULL,
  status VARCHAR(18) NOT NULL,
  progress INTEGER NOT NULL,
  current_step_label VARCHAR NOT NULL,
  error_message VARCHAR,
  duration_seconds FLOAT,
  crop_mode VARCHAR(11) NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id)
);
CREATE TABLE IF NOT EXISTS clip (
  id VARCHAR NOT NULL,
  job_id VARCHAR NOT NULL,
  start_time FLOAT NOT NULL,
  end_time FLOAT NOT NULL,
  title VARCHAR NOT NULL,
  reason VARCHAR NOT NULL,
  virality_score INTEGER NOT NULL,
  transcript_text VARCHAR NOT NULL,
  status VARCHAR(9) NOT NULL,
  output_path VARCHAR,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  FOREIGN KEY (job_id) REFERENCES job (id)
);
CREATE INDEX IF NOT EXISTS ix_clip_job_id ON clip (job_id);
CREATE TABLE IF NOT EXISTS clip_words (
  clip_id VARCHAR NOT NULL,
  words VARCHAR NOT NULL,
  PRIMARY KEY (clip_id)
);
CREATE TABLE IF NOT EXISTS stage_speed (
  stage VARCHAR NOT NULL,
  seconds_per_second FLOAT NOT NULL,
  PRIMARY KEY (stage)
);
)sql";

// Columns added after the first release, in order. A database made before them gets them on
// start (empty for its existing rows); a new one gets them the same way, so both end alike.
constexpr std::pair<const char*, const char*> ADDED_JOB_COLUMNS[] = {
    {"max_clips", "INTEGER"},
    {"min_seconds", "FLOAT"},
    {"max_seconds", "FLOAT"},
    {"censor", "BOOLEAN"},
    {"caption_style", "VARCHAR(11)"},
    {"whisper_model", "VARCHAR"},
    {"speech_engine", "VARCHAR(12)"},
    {"speech_model", "VARCHAR"},
    {"speech_notice", "TEXT"},
};
constexpr std::pair<const char*, const char*> ADDED_CLIP_COLUMNS[] = {
    {"revision", "INTEGER NOT NULL DEFAULT 0"},
};

template <size_t N>
void _add_missing_columns(Connection& c, const char* table,
                          const std::pair<const char*, const char*> (&added)[N]) {
  std::vector<std::string> present;
  {
    StatementUse st(c, std::string("PRAGMA table_info(") + table + ")");
    while (st.step(std::string("reading the columns of ") + table))
      present.push_back(_column_text(st.get(), 1));
  }
  for (const auto& [name, type] : added) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    const std::string sql =
        std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " + type;
    c.exec(sql.c_str(), std::string("adding the column ") + table + "." + name + " in " + c.path());
  }
}

void _store_words(Connection& c, const std::string& clip_id, const std::string& words_json) {
  StatementUse st(c, "INSERT OR REPLACE INTO clip_words (clip_id, words) VALUES (?, ?)");
  _bind(st.get(), 1, clip_id);
  _bind(st.get(), 2, words_json);
  st.step("saving the words of clip " + clip_id);
}

// Runs `body` in one writing transaction, rolled back when it throws.
template <typename F>
void _write_transaction(Connection& c, const std::string& what, F&& body) {
  c.exec("BEGIN IMMEDIATE", what);
  try {
    body();
    c.exec("COMMIT", what);
  } catch (...) {
    sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  _commits_done.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

void init_db() {
  Connection c(_database_path(settings.database_url));
  // WAL lets handlers read while the worker writes; the mode is stored in the file. Some file
  // systems cannot do WAL and keep the old mode, which still works, only with less overlap.
  c.exec("PRAGMA journal_mode=WAL", "enabling write-ahead logging on " + c.path());
  c.exec("BEGIN IMMEDIATE", "creating the tables in " + c.path());
  try {
    c.exec(SCHEMA, "creating the tables in " + c.path());
    _add_missing_columns(c, "job", ADDED_JOB_COLUMNS);
    _add_missing_columns(c, "clip", ADDED_CLIP_COLUMNS);
    c.exec("COMMIT", "creating the tables in " + c.path());
  } catch (...) {
    sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

StoreStamp store_stamp() {
  StoreStamp stamp;
  // Read first: a commit that ends after this line makes the stamp stale, never the reverse.
  stamp.commits = _commits_done.load(std::memory_order_acquire);
  const std::string path = _database_path(settings.database_url);
  if (const auto db = platform::file_info(utf8_path(path))) {
    stamp.db_mtime_ns = static_cast<std::int64_t>(db->modified_ns);
    stamp.db_size = static_cast<std::int64_t>(db->size);
  }
  if (const auto wal = platform::file_info(utf8_path(path + "-wal"))) {
    stamp.wal_mtime_ns = static_cast<std::int64_t>(wal->modified_ns);
    stamp.wal_size = static_cast<std::int64_t>(wal->size);
    stamp.wal_ino = static_cast<std::int64_t>(wal->identity);
  }
  return stamp;
}

struct Session::Impl {
  std::unique_ptr<Connection> conn;
  IdentityMap<Job> jobs;
  IdentityMap<Clip> clips;
  std::vector<std::pair<std::string, std::string>> staged_words;  // written by the next commit
};

Session::Session() : impl_(std::make_unique<Impl>()) {
  impl_->conn = _pool().checkout(_database_path(settings.database_url));
}

Session::~Session() {
  if (impl_ && impl_->conn) _pool().give_back(std::move(impl_->conn));
}

std::shared_ptr<Job> Session::get_job(const std::string& id) {
  if (auto held = impl_->jobs.find(id)) return held;
  auto row = _select_by_id<Job>(*impl_->conn, id);
  return row ? impl_->jobs.hold_stored(std::move(*row)) : nullptr;
}

std::shared_ptr<Clip> Session::get_clip(const std::string& id) {
  if (auto held = impl_->clips.find(id)) return held;
  auto row = _select_by_id<Clip>(*impl_->conn, id);
  return row ? impl_->clips.hold_stored(std::move(*row)) : nullptr;
}

std::vector<std::shared_ptr<Job>> Session::jobs_newest_first() {
  StatementUse st(*impl_->conn, _select_sql<Job>() + " ORDER BY created_at DESC, rowid DESC");
  std::vector<std::shared_ptr<Job>> out;
  while (st.step("listing jobs")) {
    Job row = _blank<Job>();
    _read_row(st.get(), row);
    out.push_back(impl_->jobs.hold_stored(std::move(row)));
  }
  return out;
}

std::vector<std::shared_ptr<Clip>> Session::clips_of_job(const std::string& job_id) {
  StatementUse st(*impl_->conn, _select_sql<Clip>() + " WHERE job_id = ? ORDER BY rowid");
  _bind(st.get(), 1, job_id);
  std::vector<std::shared_ptr<Clip>> out;
  while (st.step("listing the clips of job " + job_id)) {
    Clip row = _blank<Clip>();
    _read_row(st.get(), row);
    out.push_back(impl_->clips.hold_stored(std::move(row)));
  }
  return out;
}

void Session::add(const std::shared_ptr<Job>& job) { impl_->jobs.add(job); }
void Session::add(const std::shared_ptr<Clip>& clip) { impl_->clips.add(clip); }

void Session::commit() {
  Connection& c = *impl_->conn;
  if (_has_changes(impl_->jobs) || _has_changes(impl_->clips) || !impl_->staged_words.empty()) {
    c.exec("BEGIN IMMEDIATE", "starting a transaction");
    try {
      // New jobs before new clips, each in the order they were added: a clip's rowid is its
      // place in the job's clip list.
      for (auto& e : impl_->jobs.entries())
        if (!e.stored) _insert(c, *e.record);
      for (auto& e : impl_->clips.entries())
        if (!e.stored) _insert(c, *e.record);
      for (auto& e : impl_->jobs.entries())
        if (e.stored) _update_changed(c, e.snapshot, *e.record);
      for (auto& e : impl_->clips.entries())
        if (e.stored) _update_changed(c, e.snapshot, *e.record);
      for (const auto& [clip_id, words] : impl_->staged_words) _store_words(c, clip_id, words);
      c.exec("COMMIT", "committing");
    } catch (...) {
      sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    _commits_done.fetch_add(1, std::memory_order_acq_rel);
    impl_->staged_words.clear();
    for (auto& e : impl_->jobs.entries()) {
      if (!e.stored) e.snapshot = *e.record;
      e.stored = true;
    }
    for (auto& e : impl_->clips.entries()) {
      if (!e.stored) e.snapshot = *e.record;
      e.stored = true;
    }
  }
  _reread_all(c, impl_->jobs);
  _reread_all(c, impl_->clips);
}

void Session::delete_job(const std::string& job_id) {
  Connection& c = *impl_->conn;
  _write_transaction(c, "deleting job " + job_id, [&] {
    for (const char* sql :
         {"DELETE FROM clip_words WHERE clip_id IN (SELECT id FROM clip WHERE job_id = ?)",
          "DELETE FROM clip WHERE job_id = ?", "DELETE FROM job WHERE id = ?"}) {
      StatementUse st(c, sql);
      _bind(st.get(), 1, job_id);
      st.step("deleting job " + job_id);
    }
  });
}

std::optional<std::string> Session::clip_words(const std::string& clip_id) {
  StatementUse st(*impl_->conn, "SELECT words FROM clip_words WHERE clip_id = ?");
  _bind(st.get(), 1, clip_id);
  if (!st.step("reading the words of clip " + clip_id)) return std::nullopt;
  return _column_text(st.get(), 0);
}

void Session::set_clip_words(const std::string& clip_id, const std::string& words_json) {
  Connection& c = *impl_->conn;
  _write_transaction(c, "saving the words of clip " + clip_id,
                     [&] { _store_words(c, clip_id, words_json); });
}

void Session::stage_clip_words(const std::string& clip_id, const std::string& words_json) {
  for (auto& [id, words] : impl_->staged_words)
    if (id == clip_id) {
      words = words_json;
      return;
    }
  impl_->staged_words.emplace_back(clip_id, words_json);
}

std::optional<double> Session::stage_speed(const std::string& stage) {
  StatementUse st(*impl_->conn, "SELECT seconds_per_second FROM stage_speed WHERE stage = ?");
  _bind(st.get(), 1, stage);
  if (!st.step("reading the speed of " + stage)) return std::nullopt;
  return sqlite3_column_double(st.get(), 0);
}

void Session::record_stage_speed(const std::string& stage, double seconds_per_second) {
  Connection& c = *impl_->conn;
  _write_transaction(c, "saving the speed of " + stage, [&] {
    // The newest run counts half: a machine's speed drifts (load, another model), and one
    // odd run should not rule the estimate.
    StatementUse st(c,
                    "INSERT INTO stage_speed (stage, seconds_per_second) VALUES (?, ?) "
                    "ON CONFLICT (stage) DO UPDATE SET seconds_per_second = "
                    "(seconds_per_second + excluded.seconds_per_second) / 2");
    _bind(st.get(), 1, stage);
    _bind(st.get(), 2, seconds_per_second);
    st.step("saving the speed of " + stage);
  });
}

void Session::refresh(Job& job) { _refresh(*impl_->conn, impl_->jobs, job); }
void Session::refresh(Clip& clip) { _refresh(*impl_->conn, impl_->clips, clip); }

}  // namespace tarnwick
