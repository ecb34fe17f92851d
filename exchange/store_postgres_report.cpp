// store_postgres_report.cpp -- what a report of the PostgreSQL store reads: the runs and unit
// results of a span with their steps, checks and measurements, in one consistent snapshot.
#include "exchange/store_postgres_report.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "exchange/exchange.h"

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The span's condition on unit_result u and runs r: $1 since, $2 until, $3 the scenario.
const char kSpan[] =
    " ($1::timestamptz IS NULL OR u.started >= $1::timestamptz) AND ($2::timestamptz IS NULL OR u.started < "
    "$2::timestamptz) AND ($3::text IS NULL OR r.scenario = $3) ";
// The aliases u and r are the ones kSpan names, so a query built on this join can take the span's
// condition as it stands. The queries for steps, checks and measurements spell out longer joins
// but keep the same two aliases for that reason.
const char kFrom[] = " FROM unit_result u JOIN runs r ON r.id = u.run ";
// A time as microseconds since 1970, shown in the program's own local form.
const char kMicros[] = "(extract(epoch FROM %s) * 1000000)::bigint";

// The column's name goes into the SQL text itself, so it has to be a fixed name from this code and
// not input. The pattern takes 40 characters besides the name, which leaves room for a name of 55;
// snprintf would cut a longer one short.
std::string Micros(const char* column) {
  char text[96];
  std::snprintf(text, sizeof text, kMicros, column);
  return text;
}

// Null or empty text gives an empty string instead of the time zero. "1500000" stands for one and
// a half seconds after the start of 1970.
std::string LocalOf(const char* micros) {
  if (!micros || !*micros) return std::string();
  return IsoTimeOfMicros(std::strtoll(micros, nullptr, 10));
}

// NULL has to be asked for separately: libpq hands it out as an empty string, which strtod would
// turn into 0, and a missing limit would look like a limit of zero.
std::optional<double> Real(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return std::nullopt;
  return std::strtod(PQgetvalue(r, row, column), nullptr);
}

// Keeps NULL apart from an empty text, which PQgetvalue alone cannot do.
std::optional<std::string> Text(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return std::nullopt;
  return std::string(PQgetvalue(r, row, column));
}

// For columns where NULL and empty mean the same or NULL cannot occur: NULL comes out as "". The
// text is copied, so it outlives the result.
std::string Plain(const PGresult* r, int row, int column) { return PQgetvalue(r, row, column); }

}  // namespace

// Reads from the top down: runs, unit results, steps, then checks and measurements, each level
// hung on the one before by its database id. Rows are appended to the vectors, and on failure
// those already read stay in them. The transaction is begun and ended here, so the connection must
// not be inside one already.
bool LoadPostgresReport(PGconn* c, const Store::Query& query, std::vector<RunRow>* runs, std::vector<UnitRow>* units,
                        std::vector<std::string>* unitRunIds, std::string* why) {
  // These strings must live as long as values, which only points into them. An empty bound or
  // scenario is sent as NULL, which switches its part of kSpan off.
  const std::string since = SpanBound(query.since, false), until = SpanBound(query.until, true);
  const char* values[] = {since.empty() ? nullptr : since.c_str(), until.empty() ? nullptr : until.c_str(),
                          query.scenario.empty() ? nullptr : query.scenario.c_str()};
  // The three parameters are bound every time, so each statement has to contain kSpan, which uses
  // them all and whose casts tell the server their types.
  const auto read = [&](const std::string& sql) {
    return Result(PQexecParams(c, sql.c_str(), 3, nullptr, values, nullptr, nullptr, 0), &PQclear);
  };
  const auto failed = [&](const PGresult* r) {
    std::string message = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
    for (char& ch : message)
      if (ch == '\n' || ch == '\r') ch = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    *why = message.empty() ? "the report's reads failed" : message;
    // The message is taken before this, because the next command on the connection replaces
    // libpq's error text. Without the rollback the connection would stay in the failed transaction
    // and refuse later statements.
    Result end(PQexec(c, "ROLLBACK"), &PQclear);
    return false;
  };
  // Under repeatable read the later queries see the snapshot of the first one, so a unit stored in
  // between cannot show up in some of them and not in others.
  Result begin(PQexec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), &PQclear);
  if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return failed(begin.get());

  // A run is listed once if at least one of its unit results lies in the span, and a run with none
  // is left out. The span tests the unit's start, not the run's.
  Result r = read("SELECT run_id, station, scenario, scenario_sha256, command, " + Micros("started") + ", " +
                  Micros("ended") + ", exit_status FROM runs WHERE id IN (SELECT u.run" + kFrom + "WHERE" + kSpan +
                  ") ORDER BY started");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    RunRow run;
    run.id = Plain(r.get(), i, 0);
    run.station = Plain(r.get(), i, 1);
    run.scenario = Plain(r.get(), i, 2);
    // An empty hash is stored as NULL, and Plain turns it back into an empty string.
    run.scenarioSha256 = Plain(r.get(), i, 3);
    run.command = Plain(r.get(), i, 4);
    run.started = LocalOf(PQgetvalue(r.get(), i, 5));
    run.ended = PQgetisnull(r.get(), i, 6) ? std::string() : LocalOf(PQgetvalue(r.get(), i, 6));
    if (!PQgetisnull(r.get(), i, 7)) run.exitStatus = std::atoi(PQgetvalue(r.get(), i, 7));
    runs->push_back(std::move(run));
  }

  // Assigning to r frees the previous result, so nothing may still point into it; the rows above
  // hold copies.
  r = read("SELECT u.id, r.run_id, u.unit_key, n.sn, n.fr, n.version, n.address, u.outcome, " + Micros("u.started") +
           ", u.seconds, u.reason" + kFrom + "JOIN units n ON n.id = u.unit WHERE" + kSpan + "ORDER BY u.started, u.id");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
  std::map<long long, size_t> unitAt;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    UnitRow u;
    // The size before the push is the index this unit will get, and it holds even if the caller's
    // vector was not empty. The key is the id of the unit_result row, which step_result refers to.
    unitAt[std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10)] = units->size();
    unitRunIds->push_back(Plain(r.get(), i, 1));
    u.key = Plain(r.get(), i, 2);
    u.sn = Plain(r.get(), i, 3);
    u.fr = Plain(r.get(), i, 4);
    u.version = Plain(r.get(), i, 5);
    u.address = Plain(r.get(), i, 6);
    u.outcome = Plain(r.get(), i, 7);
    u.started = LocalOf(PQgetvalue(r.get(), i, 8));
    u.seconds = std::strtod(PQgetvalue(r.get(), i, 9), nullptr);
    u.reason = Plain(r.get(), i, 10);
    units->push_back(std::move(u));
  }

  const std::string steps = " FROM step_result s JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run ";
  // The order by position rebuilds each unit's steps as they were stored, since StepRow is given
  // no position of its own.
  r = read("SELECT s.id, s.unit_result, s.step, s.round, s.attempts, s.outcome, s.seconds, s.latency_ms" + steps +
           "WHERE" + kSpan + "ORDER BY s.unit_result, s.position");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
  std::vector<std::pair<long long, std::pair<size_t, size_t>>> stepIds;  // step id: unit, step
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const auto unit = unitAt.find(std::strtoll(PQgetvalue(r.get(), i, 1), nullptr, 10));
    if (unit == unitAt.end()) continue;
    StepRow s;
    s.step = Plain(r.get(), i, 2);
    s.round = std::strtoll(PQgetvalue(r.get(), i, 3), nullptr, 10);
    s.attempts = std::atoi(PQgetvalue(r.get(), i, 4));
    s.outcome = Plain(r.get(), i, 5);
    s.seconds = std::strtod(PQgetvalue(r.get(), i, 6), nullptr);
    s.latencyMs = Real(r.get(), i, 7);
    std::vector<StepRow>& list = (*units)[unit->second].steps;
    // Taken before the push, list.size() is the step's index: the first step of the unit at index
    // 2 is noted as {2, 0}.
    stepIds.push_back({std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10), {unit->second, list.size()}});
    list.push_back(std::move(s));
  }
  // Pointers to the steps once every step is in: a vector that grew has moved its rows.
  std::map<long long, StepRow*> stepAt;
  // From here on only the checks and measures inside the steps grow, not the vectors of units or
  // steps, so the pointers stay valid.
  for (const auto& [id, at] : stepIds) stepAt[id] = &(*units)[at.first].steps[at.second];

  r = read("SELECT c.step_result, c.expression, c.ok, c.path, c.value FROM check_result c JOIN step_result s ON s.id = "
           "c.step_result JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run WHERE" +
           std::string(kSpan) + "ORDER BY c.step_result, c.position");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const auto at = stepAt.find(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10));
    if (at == stepAt.end()) continue;
    CheckRow check;
    check.expression = Plain(r.get(), i, 1);
    // Results come in text format, where a boolean is "t" or "f".
    check.ok = std::strcmp(PQgetvalue(r.get(), i, 2), "t") == 0;
    check.path = Text(r.get(), i, 3);
    check.value = Text(r.get(), i, 4);
    at->second->checks.push_back(std::move(check));
  }

  r = read("SELECT m.step_result, m.name, m.value, m.unit, m.low, m.high, m.marginal_low, m.marginal_high, m.outcome "
           "FROM measurement m JOIN step_result s ON s.id = m.step_result JOIN unit_result u ON u.id = s.unit_result "
           "JOIN runs r ON r.id = u.run WHERE" +
           std::string(kSpan) + "ORDER BY m.step_result, m.position");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const auto at = stepAt.find(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10));
    if (at == stepAt.end()) continue;
    MeasureRow m;
    m.name = Plain(r.get(), i, 1);
    m.value = Real(r.get(), i, 2);
    m.unit = Plain(r.get(), i, 3);
    m.low = Real(r.get(), i, 4);
    m.high = Real(r.get(), i, 5);
    m.marginalLow = Real(r.get(), i, 6);
    m.marginalHigh = Real(r.get(), i, 7);
    m.outcome = Plain(r.get(), i, 8);
    at->second->measures.push_back(std::move(m));
  }
  // Nothing was written, so this only ends the snapshot and leaves the connection free for the
  // next statement.
  Result end(PQexec(c, "COMMIT"), &PQclear);
  return true;
}
