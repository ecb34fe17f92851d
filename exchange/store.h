// store.h -- the results store: every unit's result in a database, SQLite in one file or
// PostgreSQL, behind one interface. The tables are the store's own; the views unit_results,
// step_results and measurements are the interface others query, and keep their names and
// columns. Each unit's result is one transaction, so that a reader never sees half a unit.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exchange/results.h"

// A plain date (YYYY-MM-DD) or a time as the bound of a span: since from its start, until to
// the end of its day. Empty when it reads as neither.
std::string SpanBound(const std::string& text, bool until);

// The schema version this program writes. A store of an older version is migrated to it, in one
// transaction; a store of a newer one is refused.
constexpr int kStoreSchemaVersion = 2;

// One line of a unit's history.
struct HistoryRow {
  std::string runId, station, scenario, started, sn, fr, version, address, outcome, reason;
  double seconds = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Opens the store at target, a file path (SQLite, made in WAL mode on first use) or a
  // postgresql:// or postgres:// URI, and brings its schema up to this version. Null with
  // *why (one line, without any password) when it cannot be reached, or is newer (*newer set).
  static std::unique_ptr<Store> Open(const std::string& target, std::string* why, bool* newer);
  // A target as it may be shown: a URI's password left out.
  static std::string Shown(const std::string& target);
  // Where a URI holds a password (its user information's, a password parameter's): each part's
  // first character and length, in order; what Shown leaves out.
  static std::vector<std::pair<size_t, size_t>> SecretParts(const std::string& uri);
  // "%41" and the like decoded, as libpq decodes a URI's parts.
  static std::string PercentDecoded(const std::string& text);
  // True for a postgresql:// or postgres:// target.
  static bool IsPostgres(const std::string& target);

  // The run's row, made or brought up to date (its end and exit status). False with *why.
  virtual bool PutRun(const RunRow& run, std::string* why) = 0;
  // One unit's result, with its steps, checks and measurements, in one transaction. A unit the
  // store already holds for the run (the same run id and key) adds nothing: *added false. False
  // with *why when it failed; nothing of the unit is then stored.
  virtual bool PutUnit(const RunRow& run, const UnitRow& unit, bool* added, std::string* why) = 0;
  // The unit's results, newest first. False with *why.
  virtual bool History(const std::string& sn, std::vector<HistoryRow>* rows, std::string* why) = 0;
  // The span a report asks for: since a day or time (inclusive), until one (a plain date
  // includes its whole day), of one scenario; each empty: no bound.
  struct Query {
    std::string since, until, scenario;
  };
  // The runs of the span and every unit result in it, with its steps, checks and measurements,
  // in the order they started; unitRunIds[i] is units[i]'s run. False with *why.
  virtual bool Load(const Query& query, std::vector<RunRow>* runs, std::vector<UnitRow>* units,
                    std::vector<std::string>* unitRunIds, std::string* why) {
    (void)query, (void)runs, (void)units, (void)unitRunIds;
    *why = "this store cannot load a report";
    return false;
  }
  // Whether the connection still works; a store that lost its server tries once to get it back.
  virtual bool Reconnect(std::string* why) = 0;
};

// The backends; Store::Open picks one.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, std::string* why, bool* newer);
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, std::string* why, bool* newer);
