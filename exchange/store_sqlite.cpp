// store_sqlite.cpp -- the results store in one SQLite file: made on first use in WAL mode, so
// that readers never wait for a station that writes; each unit's result one transaction.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "exchange/exchange.h"
#include "exchange/store.h"

namespace {

// The whole schema of this version, for a new store.
const char kSchema[] = R"sql(
CREATE TABLE korrin_schema (version INTEGER NOT NULL);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY, run_id TEXT NOT NULL UNIQUE, station TEXT NOT NULL, scenario TEXT NOT NULL,
  scenario_sha256 TEXT, command TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, exit_status INTEGER);
CREATE TABLE units (
  id INTEGER PRIMARY KEY, sn TEXT NOT NULL, fr TEXT NOT NULL, version TEXT NOT NULL, address TEXT NOT NULL,
  UNIQUE (sn, fr, version, address));
CREATE TABLE unit_result (
  id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id), unit INTEGER NOT NULL REFERENCES units(id),
  unit_key TEXT NOT NULL, outcome TEXT NOT NULL, started TEXT NOT NULL, seconds REAL NOT NULL,
  reason TEXT NOT NULL, UNIQUE (run, unit_key));
CREATE TABLE step_result (
  id INTEGER PRIMARY KEY, unit_result INTEGER NOT NULL REFERENCES unit_result(id), position INTEGER NOT NULL,
  step TEXT NOT NULL, round INTEGER NOT NULL, attempts INTEGER NOT NULL, outcome TEXT NOT NULL,
  seconds REAL NOT NULL, latency_ms REAL);
CREATE TABLE check_result (
  step_result INTEGER NOT NULL REFERENCES step_result(id), position INTEGER NOT NULL, expression TEXT NOT NULL,
  ok INTEGER NOT NULL, path TEXT, value TEXT);
CREATE TABLE measurement (
  step_result INTEGER NOT NULL REFERENCES step_result(id), position INTEGER NOT NULL, name TEXT NOT NULL,
  value REAL, unit TEXT NOT NULL, low REAL, high REAL, marginal_low REAL, marginal_high REAL, outcome TEXT NOT NULL);
CREATE INDEX units_sn ON units(sn);
CREATE INDEX unit_result_unit_started ON unit_result(unit, started);
CREATE INDEX unit_result_started ON unit_result(started);
CREATE INDEX step_result_unit_result ON step_result(unit_result);
CREATE INDEX check_result_step_result ON check_result(step_result);
CREATE INDEX measurement_step_result ON measurement(step_result);
CREATE INDEX measurement_name ON measurement(name);
)sql";

// The views others query: their names and columns stay from version to version.
const char kViews[] = R"sql(
DROP VIEW IF EXISTS unit_results;
DROP VIEW IF EXISTS step_results;
DROP VIEW IF EXISTS measurements;
CREATE VIEW unit_results AS
  SELECT r.run_id, r.station, r.scenario, u.started, n.sn, n.fr, n.version, n.address, u.outcome, u.seconds, u.reason
  FROM unit_result u JOIN runs r ON r.id = u.run JOIN units n ON n.id = u.unit;
CREATE VIEW step_results AS
  SELECT r.run_id, n.sn, s.step, s.round, s.attempts, s.outcome, s.seconds
  FROM step_result s JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run
  JOIN units n ON n.id = u.unit;
CREATE VIEW measurements AS
  SELECT r.run_id, n.sn, s.step, s.round, m.name, m.value, m.unit, m.low, m.high, m.outcome
  FROM measurement m JOIN step_result s ON s.id = m.step_result JOIN unit_result u ON u.id = s.unit_result
  JOIN runs r ON r.id = u.run JOIN units n ON n.id = u.unit;
)sql";

// From each older version to the next.
const char kFrom1[] = R"sql(
ALTER TABLE step_result ADD COLUMN latency_ms REAL;
ALTER TABLE measurement ADD COLUMN marginal_low REAL;
ALTER TABLE measurement ADD COLUMN marginal_high REAL;
CREATE INDEX IF NOT EXISTS measurement_name ON measurement(name);
)sql";

// A prepared statement, finalized with its scope.
class Statement {
 public:
  // A prepare that fails leaves s_ null and keeps no code of its own, so a caller asks Ok() and
  // then reads the message from the connection. Only the first statement in the text is compiled.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  // Two copies would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() { return s_; }
  // A reset alone keeps the old bindings. Clearing them makes each parameter NULL again, so one
  // that is not bound for the next row cannot carry the last row's value; RunId counts on this for
  // exit_status.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Parameters count from 1. SQLITE_TRANSIENT has SQLite copy the bytes during the call, so v may
  // be a temporary, as it is in BindSpan.
  void Text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  // For values where an empty string means "none": it is stored as NULL, which is what coalesce in
  // UpdateRun and the IS NULL tests in kSpan look for.
  void TextOrNull(int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(s_, i);
    else Text(i, v);
  }
  // Unlike TextOrNull, this keeps an empty string that is present as empty text; only a missing
  // value becomes NULL. TextOrNone reads the difference back.
  void Optional(int i, const std::optional<std::string>& v) {
    if (v) Text(i, *v);
    else sqlite3_bind_null(s_, i);
  }
  void Real(int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s_, i, *v);
    else sqlite3_bind_null(s_, i);
  }
  void Int(int i, long long v) { sqlite3_bind_int64(s_, i, v); }
  // Steps once: SQLITE_ROW, SQLITE_DONE, or an error.
  int Step() { return sqlite3_step(s_); }
  // Columns count from 0, though parameters count from 1. A NULL column reads as "", and the text
  // is copied out because SQLite's pointer holds only until the next step, reset or conversion.
  std::string Column(int i) {
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// An ISO time as the same instant in local time; as it stands when it does not read.
std::string LocalIso(const std::string& iso) {
  double seconds = 0;
  if (!IsoSeconds(iso, &seconds)) return iso;
  // Rounded, not cut off: a product that comes to 1000000.9999 because of binary fractions gives
  // 1000001 microseconds, not 1000000.
  return IsoTimeOfMicros(std::llround(seconds * 1e6));
}

// Each write opens its own transaction with BEGIN IMMEDIATE and leaves it by COMMIT, by Fail or,
// for a result already stored, by a plain ROLLBACK. The writes' main statements are cached for the
// life of the connection, while History and Load prepare theirs for each call.
class SqliteStore : public Store {
 public:
  // The cached statements must be finalized before the close: sqlite3_close refuses a connection
  // that still has statements, and the members themselves would be destroyed only after this body.
  // The close also covers an Open that failed part way, and a null handle does nothing.
  ~SqliteStore() override {
    for (auto* slot : {&insertRun_, &selectRun_, &insertUnit_, &selectUnit_, &insertResult_, &insertStep_,
                       &insertCheck_, &insertMeasure_})
      slot->reset();
    sqlite3_close(db_);
  }

  bool Open(const std::string& path, std::string* why, bool* newer);
  bool PutRun(const RunRow& run, std::string* why) override;
  bool PutUnit(const RunRow& run, const UnitRow& unit, bool* added, std::string* why) override;
  bool History(const std::string& sn, std::vector<HistoryRow>* rows, std::string* why) override;
  // A local file has no connection to bring back, so this only reports success.
  bool Reconnect(std::string*) override { return true; }
  bool Load(const Query& query, std::vector<RunRow>* runs, std::vector<UnitRow>* units,
            std::vector<std::string>* unitRunIds, std::string* why) override;

 private:
  bool Exec(const char* sql, std::string* why);
  // The message belongs to the latest call on the connection, so it has to be read before another
  // call replaces it.
  std::string Error() const { return sqlite3_errmsg(db_); }
  // The common way out of a write that failed, always false so that callers can return it
  // directly. The message is taken first, since the resets and the ROLLBACK would replace it.
  bool Fail(std::string* why) {
    *why = Error();
    ResetAll();
    Exec("ROLLBACK", nullptr);
    return false;
  }
  // The cached statements let go of what they read, before a transaction ends.
  void ResetAll() {
    for (auto* slot : {&insertRun_, &selectRun_, &insertUnit_, &selectUnit_, &insertResult_, &insertStep_,
                       &insertCheck_, &insertMeasure_})
      if (*slot) (*slot)->Reset();
  }
  // The run's row id, the row made when it is not there yet. 0 on a failure.
  long long RunId(const RunRow& run);
  bool UpdateRun(const RunRow& run);

  // A statement of the store's writes, prepared once for the connection and reset for each use.
  Statement& Cached(std::unique_ptr<Statement>& slot, const char* sql) {
    // The text counts only on the first use of a slot; later calls get the statement already there
    // whatever sql they pass. Each slot must therefore stay with one text.
    if (!slot) slot = std::make_unique<Statement>(db_, sql);
    slot->Reset();
    return *slot;
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  // Empty until first used through Cached. The destructor and ResetAll both list these slots by
  // name, so a new one has to be added in both places.
  std::unique_ptr<Statement> insertRun_, selectRun_, insertUnit_, selectUnit_, insertResult_, insertStep_,
      insertCheck_, insertMeasure_;
};

// Runs every statement in the text in turn and stops at the first that fails, which is why a whole
// schema can go in as one string. A null why drops the message, as the rollbacks do.
bool SqliteStore::Exec(const char* sql, std::string* why) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (why) *why = message ? message : Error();
  // SQLite allocated the message, so SQLite's own function frees it; null is accepted.
  sqlite3_free(message);
  return false;
}

// Opens or makes the file, checks whose it is, and brings its schema up to kStoreSchemaVersion
// before any other method uses it. *newer is set only when a later version made the store and is
// otherwise left as the caller had it, so the caller gives it a first value.
bool SqliteStore::Open(const std::string& path, std::string* why, bool* newer) {
  path_ = path;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // A failed open can still leave a handle, which carries the message and is closed by the
  // destructor; it is null only when there was no memory for one.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *why = db_ ? Error() : "no memory";
    return false;
  }
  // Another station or a reader may hold the file a moment.
  sqlite3_busy_timeout(db_, 30000);
  // This setting belongs to the connection, not the file, so each Open makes it. SQLite ignores it
  // inside a transaction, hence its place before BEGIN.
  if (!Exec("PRAGMA foreign_keys=ON", why)) return false;
  // The version is read and the schema made or brought up in one write transaction, so that two
  // stations making the same new store do not both make it.
  if (!Exec("BEGIN IMMEDIATE", why)) return false;
  // Stays 0 for a file with no tables, which is how a new store is told from one to upgrade.
  int version = 0;
  {
    // The block's end finalizes these reads, so none is still open when the schema is changed
    // below.
    Statement has(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'korrin_schema'");
    if (!has.Ok() || has.Step() != SQLITE_ROW) return Fail(why);
    if (sqlite3_column_int(has.get(), 0) > 0) {
      Statement v(db_, "SELECT version FROM korrin_schema");
      if (!v.Ok()) return Fail(why);
      version = v.Step() == SQLITE_ROW ? sqlite3_column_int(v.get(), 0) : 0;
    } else {
      // No version table, but other tables: some other program's database. It is refused before
      // anything is written to it; a file just created counts 0 tables and goes on as version 0.
      Statement any(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
      if (!any.Ok() || any.Step() != SQLITE_ROW) return Fail(why);
      if (sqlite3_column_int(any.get(), 0) > 0) {
        Exec("ROLLBACK", nullptr);
        *why = "the file holds a database that is not a results store";
        return false;
      }
    }
  }
  if (version > kStoreSchemaVersion) {
    Exec("ROLLBACK", nullptr);
    *newer = true;
    *why = "made by a newer korrin-exchange (schema version " + std::to_string(version) + "; this one writes " +
           std::to_string(kStoreSchemaVersion) + ")";
    return false;
  }
  // A store already at this version skips all of this, so its tables and views are not touched.
  // Otherwise everything runs inside the transaction begun above, and a failure leaves the file as
  // it was.
  if (version < kStoreSchemaVersion) {
    bool ok = true;
    if (version == 0) {
      // The row goes in with version 0 only so that the UPDATE below, shared with the upgrades,
      // has a row to change.
      ok = Exec(kSchema, why) && Exec("INSERT INTO korrin_schema (version) VALUES (0)", why);
    } else if (version == 1) {
      ok = Exec(kFrom1, why);
    }
    // The number is set whichever branch ran, so a further schema version needs its own upgrade
    // step above, and the same columns in kSchema. The views are dropped and made again each time,
    // after the tables have the columns they name.
    const std::string set = "UPDATE korrin_schema SET version = " + std::to_string(kStoreSchemaVersion);
    ok = ok && Exec(kViews, why) && Exec(set.c_str(), why);
    if (!ok) {
      Exec("ROLLBACK", nullptr);
      return false;
    }
  }
  // The journal mode cannot change to WAL inside a transaction, so the commit has to come first.
  if (!Exec("COMMIT", why)) return false;
  // WAL once the store is known to be one of this version, so that a reader never waits for a
  // station that writes. A unit committed survives the program's end at once, and the machine's
  // at the next checkpoint; the record keeps it meanwhile.
  return Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", why);
}

// Inserts the run if its run_id is new, then reads the id back by run_id, so a new run and a known
// one take the same path. The last inserted row id would not do: on a conflict nothing is
// inserted. A known run keeps its stored columns; only UpdateRun changes them. Row ids that SQLite
// assigns here start at 1, which leaves 0 free to mean failure.
long long SqliteStore::RunId(const RunRow& run) {
  Statement& insert = Cached(insertRun_,
                   "INSERT INTO runs (run_id, station, scenario, scenario_sha256, command, started, ended, exit_status) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run_id) DO NOTHING");
  if (!insert.Ok()) return 0;
  insert.Text(1, run.id);
  insert.Text(2, run.station);
  insert.Text(3, run.scenario);
  insert.TextOrNull(4, run.scenarioSha256);
  insert.Text(5, run.command);
  insert.Text(6, run.started);
  insert.TextOrNull(7, run.ended);
  // With no exit status the parameter stays unbound, and so NULL.
  if (run.exitStatus) insert.Int(8, *run.exitStatus);
  if (insert.Step() != SQLITE_DONE) return 0;
  Statement& select = Cached(selectRun_, "SELECT id FROM runs WHERE run_id = ?");
  if (!select.Ok()) return 0;
  select.Text(1, run.id);
  return select.Step() == SQLITE_ROW ? sqlite3_column_int64(select.get(), 0) : 0;
}

// Adds the end of a run whose row was made earlier, which RunId's insert leaves alone. A value not
// given is bound as NULL, and coalesce then keeps the stored one: with an exit status but an empty
// end time, only exit_status changes. An exit status of 0 counts as given, since the test is for
// presence.
bool SqliteStore::UpdateRun(const RunRow& run) {
  if (run.ended.empty() && !run.exitStatus) return true;
  Statement update(db_, "UPDATE runs SET ended = coalesce(?, ended), exit_status = coalesce(?, exit_status) "
                        "WHERE run_id = ?");
  if (!update.Ok()) return false;
  update.TextOrNull(1, run.ended);
  if (run.exitStatus) update.Int(2, *run.exitStatus);
  update.Text(3, run.id);
  return update.Step() == SQLITE_DONE;
}

// May be called again for the same run: the first call makes the row, and a later one fills in the
// end time and exit status once they are known.
bool SqliteStore::PutRun(const RunRow& run, std::string* why) {
  if (!Exec("BEGIN IMMEDIATE", why)) return false;
  if (RunId(run) == 0 || !UpdateRun(run)) return Fail(why);
  // selectRun_ still stands on the row it read, and is let go before the commit.
  ResetAll();
  return Exec("COMMIT", why) || Fail(why);
}

// Stores one unit's result with its steps, checks and measurements, or nothing at all. True with
// *added false means that this run already had a result under this key; false means a failure,
// explained in *why.
bool SqliteStore::PutUnit(const RunRow& run, const UnitRow& unit, bool* added, std::string* why) {
  *added = false;
  // Takes the write lock at the start, so any wait for another station happens here, under the
  // busy timeout. A plain BEGIN would take it only at the first write.
  if (!Exec("BEGIN IMMEDIATE", why)) return false;
  // Makes the run's row when PutRun has not been called for it yet.
  const long long runId = RunId(run);
  if (runId == 0) return Fail(why);
  long long unitId = 0;
  {
    Statement& insert =
        Cached(insertUnit_, "INSERT INTO units (sn, fr, version, address) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING");
    // The two statements have slots of their own, so both references stay good together. They take
    // the same four values in the same order, which lets one loop bind both.
    Statement& select = Cached(selectUnit_, "SELECT id FROM units WHERE sn = ? AND fr = ? AND version = ? AND address = ?");
    if (!insert.Ok() || !select.Ok()) return Fail(why);
    for (Statement* s : {&insert, &select}) {
      s->Text(1, unit.sn);
      s->Text(2, unit.fr);
      s->Text(3, unit.version);
      s->Text(4, unit.address);
    }
    // The insert ends in SQLITE_DONE whether it added the unit or found it there, and the select
    // then gives the id in both cases. A unit tested in many runs thus keeps one row, as long as
    // all four values are the same.
    if (insert.Step() != SQLITE_DONE || select.Step() != SQLITE_ROW) return Fail(why);
    unitId = sqlite3_column_int64(select.get(), 0);
  }
  long long resultId = 0;
  {
    // The run and the unit's key together decide what counts as the same result; outcome and times
    // play no part, so a second result under the same key never replaces the first.
    Statement& insert = Cached(insertResult_, "INSERT INTO unit_result (run, unit, unit_key, outcome, started, seconds, reason) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run, unit_key) DO NOTHING");
    if (!insert.Ok()) return Fail(why);
    insert.Int(1, runId);
    insert.Int(2, unitId);
    insert.Text(3, unit.key);
    insert.Text(4, unit.outcome);
    insert.Text(5, unit.started);
    insert.Real(6, unit.seconds);
    insert.Text(7, unit.reason);
    if (insert.Step() != SQLITE_DONE) return Fail(why);
    // Counts the rows of the insert just done: 1 for a new result, 0 when the conflict clause
    // skipped it. Steps must not be added in that case, or the stored result would have them
    // twice. The rollback also takes back a units row made a moment ago.
    if (sqlite3_changes(db_) == 0) {
      // Stored before: by the run live, or by an earlier import.
      ResetAll();
      Exec("ROLLBACK", nullptr);
      return true;
    }
    // Read now, because the step inserts below change the connection's last row id.
    resultId = sqlite3_last_insert_rowid(db_);
  }
  Statement& step = Cached(insertStep_, "INSERT INTO step_result (unit_result, position, step, round, attempts, outcome, seconds, "
                      "latency_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  Statement& check = Cached(insertCheck_, "INSERT INTO check_result (step_result, position, expression, ok, path, value) "
                       "VALUES (?, ?, ?, ?, ?, ?)");
  Statement& measure = Cached(insertMeasure_, "INSERT INTO measurement (step_result, position, name, value, unit, low, high, "
                         "marginal_low, marginal_high, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!step.Ok() || !check.Ok() || !measure.Ok()) return Fail(why);
  for (size_t i = 0; i < unit.steps.size(); ++i) {
    const StepRow& s = unit.steps[i];
    // SQLite refuses to bind to a statement that has been stepped and not reset, so each row
    // starts with a reset here and in the two loops below.
    step.Reset();
    step.Int(1, resultId);
    // The place in the vector, from 0. Load sorts by it to give the steps back in this order, and
    // does the same for checks and measurements.
    step.Int(2, static_cast<long long>(i));
    step.Text(3, s.step);
    step.Int(4, s.round);
    step.Int(5, s.attempts);
    step.Text(6, s.outcome);
    step.Real(7, s.seconds);
    step.Real(8, s.latencyMs);
    if (step.Step() != SQLITE_DONE) return Fail(why);
    // Kept in a variable because the check and measurement inserts move the last row id on, while
    // all of them must name this step.
    const long long stepId = sqlite3_last_insert_rowid(db_);
    for (size_t k = 0; k < s.checks.size(); ++k) {
      const CheckRow& c = s.checks[k];
      check.Reset();
      check.Int(1, stepId);
      check.Int(2, static_cast<long long>(k));
      check.Text(3, c.expression);
      check.Int(4, c.ok ? 1 : 0);
      check.Optional(5, c.path);
      check.Optional(6, c.value);
      if (check.Step() != SQLITE_DONE) return Fail(why);
    }
    for (size_t k = 0; k < s.measures.size(); ++k) {
      const MeasureRow& m = s.measures[k];
      measure.Reset();
      measure.Int(1, stepId);
      measure.Int(2, static_cast<long long>(k));
      measure.Text(3, m.name);
      // A measurement without a value, or a limit not set, is stored as NULL and not as 0, which
      // could be a real reading or limit.
      measure.Real(4, m.value);
      measure.Text(5, m.unit);
      measure.Real(6, m.low);
      measure.Real(7, m.high);
      measure.Real(8, m.marginalLow);
      measure.Real(9, m.marginalHigh);
      measure.Text(10, m.outcome);
      if (measure.Step() != SQLITE_DONE) return Fail(why);
    }
  }
  ResetAll();
  // *added turns true only after this succeeds, so a caller never counts a result that was rolled
  // back.
  if (!Exec("COMMIT", why)) return Fail(why);
  *added = true;
  return true;
}

// Adds the unit's results to *rows, newest first. A serial number not in the store gives no rows
// and true; after a read error, the rows read before it remain in *rows.
bool SqliteStore::History(const std::string& sn, std::vector<HistoryRow>* rows, std::string* why) {
  // julianday compares instants and not text: 10:00+02:00 is 08:00 UTC and so older than
  // 09:00+00:00, though its text sorts later. Results with the same instant fall back to run_id,
  // which keeps their order steady.
  Statement select(db_, "SELECT run_id, station, scenario, started, sn, fr, version, address, outcome, seconds, reason "
                        "FROM unit_results WHERE sn = ? ORDER BY julianday(started) DESC, run_id DESC");
  if (!select.Ok()) {
    *why = Error();
    return false;
  }
  select.Text(1, sn);
  int step;
  while ((step = select.Step()) == SQLITE_ROW) {
    HistoryRow r;
    r.runId = select.Column(0);
    r.station = select.Column(1);
    r.scenario = select.Column(2);
    // In the reader's own offset, as the PostgreSQL store gives it.
    r.started = LocalIso(select.Column(3));
    r.sn = select.Column(4);
    r.fr = select.Column(5);
    r.version = select.Column(6);
    r.address = select.Column(7);
    r.outcome = select.Column(8);
    r.seconds = sqlite3_column_double(select.get(), 9);
    r.reason = select.Column(10);
    rows->push_back(std::move(r));
  }
  // The loop stops at anything that is not a row, so the end of the data and an error are told
  // apart here.
  if (step != SQLITE_DONE) {
    *why = Error();
    return false;
  }
  return true;
}

// The span's condition on unit_result u and runs r, its values bound from the first index on.
// The times compare as instants (julianday reads the offset), whatever offsets they were written with.
const char kSpan[] =
    " (?1 IS NULL OR julianday(u.started) >= julianday(?1)) AND (?2 IS NULL OR julianday(u.started) < julianday(?2))"
    " AND (?3 IS NULL OR r.scenario = ?3) ";

// The numbered parameters appear more than once in kSpan but are bound once each. A bound or
// scenario that is empty goes in as NULL, and its condition then holds for every row. The start is
// included and the end is not, so spans that meet at one instant do not share a result.
void BindSpan(Statement& s, const Store::Query& q) {
  s.TextOrNull(1, SpanBound(q.since, false));
  s.TextOrNull(2, SpanBound(q.until, true));
  s.TextOrNull(3, q.scenario);
}

// SQLite reads NULL as 0.0, so the type is asked first; otherwise a limit never set would come
// back as a limit of 0.
std::optional<double> RealOrNone(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

// Keeps a NULL apart from empty text, which Column alone would both give as "".
std::optional<std::string> TextOrNone(Statement& s, int i) {
  if (sqlite3_column_type(s.get(), i) == SQLITE_NULL) return std::nullopt;
  return s.Column(i);
}

// Reads the span in five flat queries and joins the rows in memory by their row ids, rather than
// querying again for each unit. Rows are appended to the caller's vectors, and (*unitRunIds)[i] is
// the run of (*units)[i] when both start out empty. After a failure the vectors may hold part of
// the data.
bool SqliteStore::Load(const Query& query, std::vector<RunRow>* runs, std::vector<UnitRow>* units,
                       std::vector<std::string>* unitRunIds, std::string* why) {
  const std::string from = " FROM unit_result u JOIN runs r ON r.id = u.run ";
  // The joined text is a temporary that lasts to the end of this declaration, long enough because
  // it is compiled there. The row id breaks ties between units that started at the same instant.
  Statement unitRows(db_, ("SELECT u.id, r.run_id, u.unit_key, n.sn, n.fr, n.version, n.address, u.outcome, u.started, "
                           "u.seconds, u.reason" + from + "JOIN units n ON n.id = u.unit WHERE" + kSpan +
                           "ORDER BY julianday(u.started), u.id").c_str());
  // Runs are chosen through their units, so a run with no unit result in the span is left out.
  Statement runRows(db_, ("SELECT run_id, station, scenario, scenario_sha256, command, started, ended, exit_status "
                         "FROM runs WHERE id IN (SELECT u.run FROM unit_result u JOIN runs r ON r.id = u.run WHERE" +
                             std::string(kSpan) + ") ORDER BY julianday(started)")
                                .c_str());
  Statement stepRows(db_, ("SELECT s.id, s.unit_result, s.step, s.round, s.attempts, s.outcome, s.seconds, s.latency_ms "
                           "FROM step_result s JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run "
                           "WHERE" + std::string(kSpan) + "ORDER BY s.unit_result, s.position").c_str());
  Statement checkRows(db_, ("SELECT c.step_result, c.expression, c.ok, c.path, c.value FROM check_result c "
                            "JOIN step_result s ON s.id = c.step_result JOIN unit_result u ON u.id = s.unit_result "
                            "JOIN runs r ON r.id = u.run WHERE" + std::string(kSpan) + "ORDER BY c.step_result, c.position").c_str());
  Statement measureRows(db_, ("SELECT m.step_result, m.name, m.value, m.unit, m.low, m.high, m.marginal_low, "
                              "m.marginal_high, m.outcome FROM measurement m JOIN step_result s ON s.id = m.step_result "
                              "JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run WHERE" +
                              std::string(kSpan) + "ORDER BY m.step_result, m.position").c_str());
  // Checked before BEGIN, so that this return leaves no transaction open.
  if (!unitRows.Ok() || !runRows.Ok() || !stepRows.Ok() || !checkRows.Ok() || !measureRows.Ok()) {
    *why = Error();
    return false;
  }
  if (!Exec("BEGIN", why)) return false;  // one snapshot for the five reads
  for (Statement* s : {&unitRows, &runRows, &stepRows, &checkRows, &measureRows}) BindSpan(*s, query);
  // One variable for all the reads: each later one starts only if the one before ended in
  // SQLITE_DONE, so the first error skips the rest and is still here at the end.
  int step;
  while ((step = runRows.Step()) == SQLITE_ROW) {
    RunRow r;
    r.id = runRows.Column(0);
    r.station = runRows.Column(1);
    r.scenario = runRows.Column(2);
    r.scenarioSha256 = runRows.Column(3);
    r.command = runRows.Column(4);
    r.started = runRows.Column(5);
    r.ended = runRows.Column(6);
    // Left unset on NULL, so a run with no recorded end is not taken for one that exited with 0.
    if (sqlite3_column_type(runRows.get(), 7) != SQLITE_NULL) r.exitStatus = sqlite3_column_int(runRows.get(), 7);
    runs->push_back(std::move(r));
  }
  // From a unit's row id to its index in *units. Indexes stay right while the vector grows, which
  // pointers would not.
  std::map<long long, size_t> unitAt;
  if (step == SQLITE_DONE)
    while ((step = unitRows.Step()) == SQLITE_ROW) {
    UnitRow u;
    // The size before the push is the index this unit is about to get, counting any rows the
    // caller already had there.
    unitAt[sqlite3_column_int64(unitRows.get(), 0)] = units->size();
    unitRunIds->push_back(unitRows.Column(1));
    u.key = unitRows.Column(2);
    u.sn = unitRows.Column(3);
    u.fr = unitRows.Column(4);
    u.version = unitRows.Column(5);
    u.address = unitRows.Column(6);
    u.outcome = unitRows.Column(7);
    u.started = unitRows.Column(8);
    u.seconds = sqlite3_column_double(unitRows.get(), 9);
    u.reason = unitRows.Column(10);
    units->push_back(std::move(u));
  }
  std::vector<std::pair<long long, std::pair<size_t, size_t>>> stepIds;  // step id: unit, step
  if (step == SQLITE_DONE)
    while ((step = stepRows.Step()) == SQLITE_ROW) {
    const auto unit = unitAt.find(sqlite3_column_int64(stepRows.get(), 1));
    if (unit == unitAt.end()) continue;
    StepRow r;
    r.step = stepRows.Column(2);
    r.round = sqlite3_column_int64(stepRows.get(), 3);
    r.attempts = sqlite3_column_int(stepRows.get(), 4);
    r.outcome = stepRows.Column(5);
    r.seconds = sqlite3_column_double(stepRows.get(), 6);
    r.latencyMs = RealOrNone(stepRows.get(), 7);
    std::vector<StepRow>& steps = (*units)[unit->second].steps;
    // Notes where the step will stand before it is added: the third step of the unit at index 3 is
    // kept as {3, 2}.
    stepIds.push_back({sqlite3_column_int64(stepRows.get(), 0), {unit->second, steps.size()}});
    steps.push_back(std::move(r));
  }
  // Pointers to the steps once every step is in: a vector that grew has moved its rows.
  std::map<long long, StepRow*> stepAt;
  for (const auto& [id, at] : stepIds) stepAt[id] = &(*units)[at.first].steps[at.second];
  if (step == SQLITE_DONE)
    while ((step = checkRows.Step()) == SQLITE_ROW) {
    // The rows come sorted by step and position, so adding each at the end restores the order in
    // which PutUnit was given the checks.
    const auto at = stepAt.find(sqlite3_column_int64(checkRows.get(), 0));
    if (at == stepAt.end() || !at->second) continue;
    CheckRow c;
    c.expression = checkRows.Column(1);
    c.ok = sqlite3_column_int(checkRows.get(), 2) != 0;
    c.path = TextOrNone(checkRows, 3);
    c.value = TextOrNone(checkRows, 4);
    at->second->checks.push_back(std::move(c));
  }
  if (step == SQLITE_DONE)
    while ((step = measureRows.Step()) == SQLITE_ROW) {
    const auto at = stepAt.find(sqlite3_column_int64(measureRows.get(), 0));
    if (at == stepAt.end() || !at->second) continue;
    MeasureRow m;
    m.name = measureRows.Column(1);
    m.value = RealOrNone(measureRows.get(), 2);
    m.unit = measureRows.Column(3);
    m.low = RealOrNone(measureRows.get(), 4);
    m.high = RealOrNone(measureRows.get(), 5);
    m.marginalLow = RealOrNone(measureRows.get(), 6);
    m.marginalHigh = RealOrNone(measureRows.get(), 7);
    m.outcome = measureRows.Column(8);
    at->second->measures.push_back(std::move(m));
  }
  Exec("COMMIT", nullptr);
  if (step != SQLITE_DONE) {
    *why = Error();
    return false;
  }
  return true;
}

}  // namespace

// Gives a store that is ready for use, or null with the reason in *why. On failure the half-open
// store is destroyed on return, which closes its handle.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, std::string* why, bool* newer) {
  auto store = std::make_unique<SqliteStore>();
  if (!store->Open(path, why, newer)) return nullptr;
  return store;
}
