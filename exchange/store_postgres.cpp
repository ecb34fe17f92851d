// store_postgres.cpp -- the results store in PostgreSQL, through libpq's C API. Every value goes
// as a parameter; a unit's steps, checks and measurements go as arrays that one statement
// unnests, so that storing a unit is one round trip and one transaction.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/store.h"
#include "exchange/store_postgres_report.h"

namespace {

// The version-2 schema, made in one transaction in an empty database.
constexpr const char* kSchema = R"sql(
CREATE TABLE korrin_schema (version integer NOT NULL);
CREATE TABLE runs (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, run_id text NOT NULL UNIQUE, station text NOT NULL,
  scenario text NOT NULL, scenario_sha256 text, command text NOT NULL, started timestamptz NOT NULL,
  ended timestamptz, exit_status integer);
CREATE TABLE units (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, sn text NOT NULL, fr text NOT NULL, version text NOT NULL,
  address text NOT NULL, UNIQUE (sn, fr, version, address));
CREATE TABLE unit_result (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, run bigint NOT NULL REFERENCES runs(id),
  unit bigint NOT NULL REFERENCES units(id), unit_key text NOT NULL, outcome text NOT NULL,
  started timestamptz NOT NULL, seconds double precision NOT NULL, reason text NOT NULL, UNIQUE (run, unit_key));
CREATE TABLE step_result (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, unit_result bigint NOT NULL REFERENCES unit_result(id),
  position integer NOT NULL, step text NOT NULL, round integer NOT NULL, attempts integer NOT NULL,
  outcome text NOT NULL, seconds double precision NOT NULL, latency_ms double precision);
CREATE TABLE check_result (
  step_result bigint NOT NULL REFERENCES step_result(id), position integer NOT NULL, expression text NOT NULL,
  ok boolean NOT NULL, path text, value text);
CREATE TABLE measurement (
  step_result bigint NOT NULL REFERENCES step_result(id), position integer NOT NULL, name text NOT NULL,
  value double precision, unit text NOT NULL, low double precision, high double precision,
  marginal_low double precision, marginal_high double precision, outcome text NOT NULL);
CREATE INDEX units_sn ON units(sn);
CREATE INDEX unit_result_unit_started ON unit_result(unit, started);
CREATE INDEX unit_result_started ON unit_result(started);
CREATE INDEX step_result_unit_result ON step_result(unit_result);
CREATE INDEX check_result_step_result ON check_result(step_result);
CREATE INDEX measurement_step_result ON measurement(step_result);
CREATE INDEX measurement_name ON measurement(name);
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
INSERT INTO korrin_schema (version) VALUES (2);
)sql";

// From version 1: the step's latency, the measurement's marginal band, and the index by name.
// The views do not change.
constexpr const char* kMigration1To2 = R"sql(
ALTER TABLE step_result ADD COLUMN latency_ms double precision;
ALTER TABLE measurement ADD COLUMN marginal_low double precision, ADD COLUMN marginal_high double precision;
CREATE INDEX measurement_name ON measurement(name);
UPDATE korrin_schema SET version = 2;
)sql";

// Whether the schema's table is there, read from the catalog itself: a name looked up in the
// session's cache may not see a table another session has just made.
constexpr const char* kHasSchema =
    "SELECT EXISTS (SELECT FROM pg_catalog.pg_class WHERE relname = 'korrin_schema' AND pg_table_is_visible(oid))";

// Bounds on waits the server would otherwise let last forever; a setting the URI, the role or
// the database already gives is kept. Floats come back exact.
constexpr const char* kSession =
    "SET client_min_messages = warning; SET extra_float_digits = 3;"
    "SELECT set_config('statement_timeout', '60s', false) WHERE current_setting('statement_timeout') = '0';"
    "SELECT set_config('lock_timeout', '20s', false) WHERE current_setting('lock_timeout') = '0';"
    "SELECT set_config('idle_in_transaction_session_timeout', '60s', false)"
    " WHERE current_setting('idle_in_transaction_session_timeout') = '0';";

// The statements a store runs for every unit, prepared once on each connection (again, after
// the session lost them).
constexpr const char* kPrepare = R"sql(
DEALLOCATE ALL;
PREPARE korrin_put_run AS
  INSERT INTO runs (run_id, station, scenario, scenario_sha256, command, started, ended, exit_status)
  VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8::integer)
  ON CONFLICT (run_id) DO UPDATE SET ended = COALESCE(EXCLUDED.ended, runs.ended),
    exit_status = COALESCE(EXCLUDED.exit_status, runs.exit_status);
PREPARE korrin_put_unit AS
  WITH run AS (
    INSERT INTO runs (run_id, station, scenario, scenario_sha256, command, started, ended, exit_status)
    VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8::integer)
    ON CONFLICT (run_id) DO UPDATE SET run_id = EXCLUDED.run_id
    RETURNING id
  ), unit AS (
    INSERT INTO units (sn, fr, version, address) VALUES ($9, $10, $11, $12)
    ON CONFLICT (sn, fr, version, address) DO UPDATE SET sn = EXCLUDED.sn
    RETURNING id
  ), result AS (
    INSERT INTO unit_result (run, unit, unit_key, outcome, started, seconds, reason)
    SELECT run.id, unit.id, $13, $14, $15::timestamptz, $16::double precision, $17 FROM run, unit
    ON CONFLICT (run, unit_key) DO NOTHING
    RETURNING id
  ), step AS (
    INSERT INTO step_result (unit_result, position, step, round, attempts, outcome, seconds, latency_ms)
    SELECT result.id, s.position, s.step, s.round, s.attempts, s.outcome, s.seconds, s.latency_ms
    FROM result, unnest($18::integer[], $19::text[], $20::integer[], $21::integer[], $22::text[],
                        $23::double precision[], $24::double precision[])
      AS s (position, step, round, attempts, outcome, seconds, latency_ms)
    RETURNING id, position
  ), checks AS (
    INSERT INTO check_result (step_result, position, expression, ok, path, value)
    SELECT step.id, c.position, c.expression, c.ok, c.path, c.value
    FROM step JOIN unnest($25::integer[], $26::integer[], $27::text[], $28::boolean[], $29::text[], $30::text[])
      AS c (step, position, expression, ok, path, value) ON c.step = step.position
  ), measures AS (
    INSERT INTO measurement (step_result, position, name, value, unit, low, high, marginal_low, marginal_high,
                             outcome)
    SELECT step.id, m.position, m.name, m.value, m.unit, m.low, m.high, m.marginal_low, m.marginal_high, m.outcome
    FROM step JOIN unnest($31::integer[], $32::integer[], $33::text[], $34::double precision[], $35::text[],
                          $36::double precision[], $37::double precision[], $38::double precision[],
                          $39::double precision[], $40::text[])
      AS m (step, position, name, value, unit, low, high, marginal_low, marginal_high, outcome)
      ON m.step = step.position
  )
  SELECT count(*) FROM result;
)sql";

// The time as microseconds since 1970, so that it is shown in the program's own local form.
constexpr const char* kHistory =
    "SELECT run_id, station, scenario, (extract(epoch FROM started) * 1000000)::bigint, sn, fr, version, address,"
    " outcome, seconds, reason FROM unit_results WHERE sn = $1 ORDER BY started DESC, run_id DESC";

// Serializes the making and migrating of the schema between programs opening one database.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7022365848040301618)";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result Exec(PGconn* c, const char* sql) { return Result(PQexec(c, sql), &PQclear); }

// A message on one line: every run of white space that holds a line break or a tab is a space.
std::string OneLine(const std::string& text) {
  std::string line;
  bool gap = false;
  for (const char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      gap = true;
      continue;
    }
    if (gap && !line.empty() && line.back() != ' ') line += ' ';
    gap = false;
    line += ch;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// What failed: the server's own message (and its detail), else libpq's.
std::string ErrorOf(PGconn* c, const PGresult* r) {
  std::string text;
  if (const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr) {
    text = primary;
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) text += " (" + OneLine(detail) + ")";
  } else if (r && *PQresultErrorMessage(r)) {
    text = PQresultErrorMessage(r);
  } else {
    text = PQerrorMessage(c);
  }
  text = OneLine(text);
  return text.empty() ? "the server did not answer as expected" : text;
}

std::string SqlState(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// A parameter's value, or none for SQL NULL.
using Value = std::optional<std::string>;

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

Value Number(const std::optional<double>& v) { return v ? Value(Number(*v)) : std::nullopt; }
Value TextOrNull(const std::string& s) { return s.empty() ? std::nullopt : Value(s); }

// A column of rows as an array literal: every element quoted, NULL bare.
class Column {
 public:
  void Add(const Value& v) {
    text_ += text_.empty() ? "{" : ",";
    if (!v) {
      text_ += "NULL";
      return;
    }
    text_ += '"';
    for (const char ch : *v) {
      if (ch == '"' || ch == '\\') text_ += '\\';
      text_ += ch;
    }
    text_ += '"';
  }
  std::string Literal() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// The parameters of one statement, in order.
using Params = std::vector<Value>;

void AddRun(const RunRow& run, Params* p) {
  const Value exit = run.exitStatus ? Value(std::to_string(*run.exitStatus)) : std::nullopt;
  p->insert(p->end(), {run.id, run.station, run.scenario, TextOrNull(run.scenarioSha256), run.command, run.started,
                       TextOrNull(run.ended), exit});
}

class PostgresStore : public Store {
 public:
  PostgresStore(PGconn* c, const std::string& uri) : c_(c), uri_(uri) { FindSecrets(); }
  ~PostgresStore() override { PQfinish(c_); }

  // The session's settings; true in *ready when the schema's table is there.
  bool Session(bool* ready, std::string* why) {
    // The settings and the schema's presence in one round trip: the last statement's rows come back.
    Result r = Exec(c_, (std::string(kSession) + kHasSchema).c_str());
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return Fail(r.get(), why);
    *ready = PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
    prepared_ = false;
    return true;
  }

  // Makes the schema in an empty database, or migrates an older one, in one transaction.
  bool BringUp(bool ready, bool* newer, std::string* why) {
    int version = 0;
    if (ready) {
      if (!ReadVersion(&version, why)) return false;
      if (version == kStoreSchemaVersion) return Prepare(why);
      if (version > kStoreSchemaVersion) return Newer(version, newer, why);
    }
    if (!Command("BEGIN", why)) return false;
    bool done = Command(kSchemaLock, why) && Command("SET LOCAL statement_timeout = '15min'", why);
    // Another program may have made or migrated it while this one waited for the lock.
    if (done) {
      Result r = Exec(c_, kHasSchema);
      done = PQresultStatus(r.get()) == PGRES_TUPLES_OK ? true : Fail(r.get(), why);
      version = 0;
      if (done && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0) done = ReadVersion(&version, why);
    }
    if (done && version > kStoreSchemaVersion) {
      Command("ROLLBACK", nullptr);
      return Newer(version, newer, why);
    }
    if (done && version == 0) done = Command(kSchema, why);
    if (done && version == 1) done = Command(kMigration1To2, why);
    if (done && version != 0 && version != 1 && version != kStoreSchemaVersion) {
      *why = "the store's schema version " + std::to_string(version) + " is not one this program knows";
      done = false;
    }
    if (done) done = Command("COMMIT", why);
    if (!done) {
      Command("ROLLBACK", nullptr);
      return false;
    }
    return Prepare(why);
  }

  bool PutRun(const RunRow& run, std::string* why) override {
    Params p;
    AddRun(run, &p);
    return Run("korrin_put_run", p, nullptr, why);
  }

  bool PutUnit(const RunRow& run, const UnitRow& unit, bool* added, std::string* why) override {
    *added = false;
    Params p;
    AddRun(run, &p);
    p.insert(p.end(), {unit.sn, unit.fr, unit.version, unit.address, unit.key, unit.outcome, unit.started,
                       Number(unit.seconds), unit.reason});
    Column position, step, round, attempts, outcome, seconds, latency;
    Column cStep, cPosition, cExpression, cOk, cPath, cValue;
    Column mStep, mPosition, mName, mValue, mUnit, mLow, mHigh, mMarginalLow, mMarginalHigh, mOutcome;
    for (size_t i = 0; i < unit.steps.size(); ++i) {
      const StepRow& s = unit.steps[i];
      const std::string at = std::to_string(i);
      position.Add(at);
      step.Add(s.step);
      round.Add(std::to_string(s.round));
      attempts.Add(std::to_string(s.attempts));
      outcome.Add(s.outcome);
      seconds.Add(Number(s.seconds));
      latency.Add(Number(s.latencyMs));
      for (size_t k = 0; k < s.checks.size(); ++k) {
        const CheckRow& c = s.checks[k];
        cStep.Add(at);
        cPosition.Add(std::to_string(k));
        cExpression.Add(c.expression);
        cOk.Add(c.ok ? "t" : "f");
        cPath.Add(c.path);
        cValue.Add(c.value);
      }
      for (size_t k = 0; k < s.measures.size(); ++k) {
        const MeasureRow& m = s.measures[k];
        mStep.Add(at);
        mPosition.Add(std::to_string(k));
        mName.Add(m.name);
        mValue.Add(Number(m.value));
        mUnit.Add(m.unit);
        mLow.Add(Number(m.low));
        mHigh.Add(Number(m.high));
        mMarginalLow.Add(Number(m.marginalLow));
        mMarginalHigh.Add(Number(m.marginalHigh));
        mOutcome.Add(m.outcome);
      }
    }
    for (const Column* c : {&position, &step, &round, &attempts, &outcome, &seconds, &latency, &cStep, &cPosition,
                            &cExpression, &cOk, &cPath, &cValue, &mStep, &mPosition, &mName, &mValue, &mUnit, &mLow,
                            &mHigh, &mMarginalLow, &mMarginalHigh, &mOutcome})
      p.push_back(c->Literal());
    long long count = 0;
    if (!Run("korrin_put_unit", p, &count, why)) return false;
    *added = count == 1;
    return true;
  }

  bool History(const std::string& sn, std::vector<HistoryRow>* rows, std::string* why) override {
    rows->clear();
    const char* values[] = {sn.c_str()};
    Result r(PQexecParams(c_, kHistory, 1, nullptr, values, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return Fail(r.get(), why);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const auto at = [&](int column) { return std::string(PQgetvalue(r.get(), i, column)); };
      HistoryRow row;
      row.runId = at(0);
      row.station = at(1);
      row.scenario = at(2);
      const long long micros = std::strtoll(PQgetvalue(r.get(), i, 3), nullptr, 10);
      row.started = IsoTimeOfMicros(micros);
      row.sn = at(4);
      row.fr = at(5);
      row.version = at(6);
      row.address = at(7);
      row.outcome = at(8);
      row.seconds = std::strtod(PQgetvalue(r.get(), i, 9), nullptr);
      row.reason = at(10);
      rows->push_back(std::move(row));
    }
    return true;
  }

  bool Load(const Query& query, std::vector<RunRow>* runs, std::vector<UnitRow>* units,
            std::vector<std::string>* unitRunIds, std::string* why) override {
    if (!LoadPostgresReport(c_, query, runs, units, unitRunIds, why)) {
      *why = Scrubbed(*why);
      return false;
    }
    return true;
  }

  // Whether the connection was made; *why when not.
  bool Connected(std::string* why) {
    if (PQstatus(c_) == CONNECTION_OK) return true;
    *why = Scrubbed(OneLine(PQerrorMessage(c_)));
    return false;
  }

  bool Reconnect(std::string* why) override {
    if (PQstatus(c_) == CONNECTION_OK) {
      if (PQtransactionStatus(c_) == PQTRANS_INERROR) Command("ROLLBACK", nullptr);
      Result r = Exec(c_, "");
      if (PQresultStatus(r.get()) == PGRES_EMPTY_QUERY) return true;
    }
    PQreset(c_);
    bool ready = false;
    return Connected(why) && Session(&ready, why) && Prepare(why);
  }

 private:
  // Runs a prepared statement, once more after a conflict with another writer (a serialization
  // failure, a deadlock, a unique key made at the same moment) or a session that lost its
  // prepared statements. The statement is its own transaction: on failure nothing of it stays.
  bool Run(const char* name, const Params& p, long long* count, std::string* why) {
    std::vector<const char*> values;
    for (const Value& v : p) values.push_back(v ? v->c_str() : nullptr);
    for (int attempt = 0;; ++attempt) {
      if (!prepared_ && !Prepare(why)) return false;
      Result r(PQexecPrepared(c_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0), &PQclear);
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (count) *count = PQntuples(r.get()) == 1 ? std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10) : 0;
        return true;
      }
      const std::string state = SqlState(r.get());
      if (state == "26000") prepared_ = false;
      const bool again = state == "40001" || state == "40P01" || state == "23505" || state == "26000";
      if (attempt > 0 || !again || PQstatus(c_) != CONNECTION_OK) return Fail(r.get(), why);
    }
  }

  bool Prepare(std::string* why) {
    prepared_ = Command(kPrepare, why);
    return prepared_;
  }

  bool ReadVersion(int* version, std::string* why) {
    Result r = Exec(c_, "SELECT version FROM korrin_schema");
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return Fail(r.get(), why);
    if (PQntuples(r.get()) != 1) {
      *why = "the store's schema version cannot be read (korrin_schema holds " + std::to_string(PQntuples(r.get())) +
             " rows)";
      return false;
    }
    *version = std::atoi(PQgetvalue(r.get(), 0, 0));
    return true;
  }

  bool Newer(int version, bool* newer, std::string* why) {
    *newer = true;
    *why = "made by a newer korrin-exchange (schema version " + std::to_string(version) + "; this one writes " +
           std::to_string(kStoreSchemaVersion) + ")";
    return false;
  }

  // Runs statements that return no rows; why may be null for a clean-up whose failure changes
  // nothing.
  bool Command(const char* sql, std::string* why) {
    Result r = Exec(c_, sql);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    return why ? Fail(r.get(), why) : false;
  }

  bool Fail(const PGresult* r, std::string* why) {
    *why = Scrubbed(ErrorOf(c_, r));
    return false;
  }

  // The password as the URI gives it, raw and decoded, to be kept out of every message, even of
  // one about a URI that libpq could not read.
  void FindSecrets() {
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &error)) {
      for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) secrets_.push_back(o->val);
      PQconninfoFree(options);
    }
    PQfreemem(error);
    // The password as the URI writes it: its user information's (":password"), its parameters'
    // ("password=..."); each also decoded.
    const size_t start = uri_.find("://") + 3;
    for (const auto& [from, length] : Store::SecretParts(uri_)) {
      const std::string part = uri_.substr(from, length);
      if (part[0] == ':') {
        userInfo_ = uri_.substr(start, from + length + 1 - start);
        secrets_.push_back(part.substr(1));
      } else {
        secrets_.push_back(part.substr(part.find('=') + 1));
      }
    }
    for (size_t i = 0, n = secrets_.size(); i < n; ++i) secrets_.push_back(Store::PercentDecoded(secrets_[i]));
  }

  std::string Scrubbed(std::string text) const {
    const auto replace = [&text](const std::string& what, const std::string& with) {
      if (what.empty()) return;
      for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
    };
    replace(uri_, Store::Shown(uri_));
    if (!userInfo_.empty()) replace(userInfo_, userInfo_.substr(0, userInfo_.find(':')) + "@");
    for (const std::string& s : secrets_) {
      // Quoted, as libpq quotes a part of a URI it cannot read; bare only when too long to be a
      // word of the message by chance.
      replace("\"" + s + "\"", "\"***\"");
      if (s.size() >= 4) replace(s, "***");
    }
    return text;
  }

  PGconn* c_;
  std::string uri_;
  std::string userInfo_;  // "user:password@", as the URI writes it
  std::vector<std::string> secrets_;
  bool prepared_ = false;
};

void Quiet(void*, const char*) {}

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, std::string* why, bool* newer) {
  *newer = false;
  // Defaults the URI may override (they come before it), unless the environment gives them; the
  // encoding it may not (after it). TCP keep-alives and the user timeout find a server that went
  // away without closing the connection.
  std::vector<const char*> keywords, values;
  const auto add = [&](const char* keyword, const char* value, const char* variable) {
    if (variable && std::getenv(variable)) return;
    keywords.push_back(keyword);
    values.push_back(value);
  };
  add("connect_timeout", "10", "PGCONNECT_TIMEOUT");
  add("keepalives_idle", "30", nullptr);
  add("keepalives_interval", "10", nullptr);
  add("keepalives_count", "3", nullptr);
  add("tcp_user_timeout", "60000", nullptr);
  add("application_name", "korrin-exchange", "PGAPPNAME");
  add("dbname", uri.c_str(), nullptr);
  add("client_encoding", "UTF8", nullptr);
  add(nullptr, nullptr, nullptr);
  PGconn* c = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!c) {
    *why = "out of memory";
    return nullptr;
  }
  PQsetNoticeProcessor(c, Quiet, nullptr);
  auto store = std::make_unique<PostgresStore>(c, uri);
  bool ready = false;
  if (!store->Connected(why) || !store->Session(&ready, why) || !store->BringUp(ready, newer, why)) return nullptr;
  return store;
}
