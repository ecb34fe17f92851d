// store.cpp -- what the results store costs korrin-exchange, in three figures:
//   1. a station run of korrin-device --fleet's units (a CSV units table) with --results, against
//      the same run without it, in turn, several rounds: SQLite in a fresh file and PostgreSQL
//      over loopback in a fresh database each round;
//   2. --history SN, the whole command, on a store of a million unit results that the bench
//      writes itself with bulk SQL (units retested several times a day over weeks), both stores;
//   3. --import of a station's records (written with --record DIR --results) into a fresh store,
//      against what storing the same units cost the station live.
// The PostgreSQL server is the bench's own: a new cluster in its temporary folder, listening on
// 127.0.0.1 at a port the system gave, started and stopped by the bench (as nobody when the bench
// runs as root: the server refuses root). Without PostgreSQL 15 its halves are skipped, with a
// line that says so.
//
// Run by hand: bench_store [UNITS [ROUNDS [RESULTS [HISTORY_RUNS]]]] (1,000 units, 5 rounds,
// 1,000,000 results, 20 --history runs). Progress goes to standard error; each figure is one line
// on standard output.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A process's utime, stime, cutime and cstime (the last two: its children's that it reaped) in
// milliseconds, and its parent; empty when it is gone.
std::vector<double> ProcessTimes(long pid, long* parent = nullptr) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  const std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 15) return {};
  if (parent) *parent = std::atol(f[1].c_str());
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::atof(f[11].c_str()) * tick, std::atof(f[12].c_str()) * tick, std::atof(f[13].c_str()) * tick,
          std::atof(f[14].c_str()) * tick};
}

// Starts a program with posix_spawn, which does not copy the bench's memory map as fork does
// (after filling a store the bench is large, and a fork would add milliseconds to each command
// timed): its standard output to out, its standard error to err (-1: nowhere). Its pid, or -1.
pid_t Start(const std::vector<std::string>& args, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err < 0) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs one of the server's programs to its end, its output appended to log; as nobody when the
// bench is root. Its exit status.
int RunLogged(std::vector<std::string> args, const fs::path& log) {
  if (const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr)
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"});
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = Start(args, out, out);
  close(out);
  return pid < 0 ? -1 : bench::Wait(pid);
}

// The first value of a statement's result ("" without one); a failure's message on standard error.
std::string PgValue(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  const std::string value = s == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) std::fprintf(stderr, "store: %.60s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return value;
}

// The bench's PostgreSQL 15 cluster. Durability stays the server's default (fsync on), as a
// station's own server has it.
class PgCluster {
 public:
  bool Start(const fs::path& dir, std::string* why) {
    if (!fs::exists(kPgBin + "initdb")) {
      *why = "PostgreSQL 15 is not installed (" + kPgBin + " is absent)";
      return false;
    }
    root_ = dir / "pg";
    fs::create_directories(root_ / "socket");
    password_ = "pw-" + std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
    Write(root_ / "pwfile", password_ + "\n");
    if (const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr)
      for (const fs::path& p : {root_, root_ / "socket", root_ / "pwfile"})
        if (chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) std::fprintf(stderr, "store: cannot chown %s\n", p.c_str());
    const fs::path log = root_ / "commands.log";
    if (RunLogged({kPgBin + "initdb", "-D", (root_ / "data").string(), "-U", "korrin", "--pwfile", (root_ / "pwfile").string(),
                   "-E", "UTF8", "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
                   "--no-instructions"}, log) != 0) {
      *why = "initdb failed: see " + log.string();
      return false;
    }
    fs::remove(root_ / "pwfile");
    std::ofstream(root_ / "data" / "postgresql.conf", std::ios::app)
        << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << (root_ / "socket").string() << "'\n";
    // Another program may take the port between its finding and the server's bind: another then.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      port_ = FreeTcpPort();
      running_ = RunLogged({kPgBin + "pg_ctl", "start", "-D", (root_ / "data").string(), "-l",
                            (root_ / "server.log").string(), "-w", "-t", "60", "-o", "-p " + std::to_string(port_)}, log) == 0;
    }
    if (!running_) *why = "the server did not start: see " + (root_ / "server.log").string();
    return running_;
  }

  void Stop() {
    if (running_) RunLogged({kPgBin + "pg_ctl", "stop", "-D", (root_ / "data").string(), "-m", "fast", "-w"}, root_ / "commands.log");
    running_ = false;
  }

  std::string Uri(const std::string& db) const {
    return "postgresql://korrin:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

  PGconn* Connect(const std::string& db) const {
    PGconn* c = PQconnectdb(Uri(db).c_str());
    if (PQstatus(c) != CONNECTION_OK) std::fprintf(stderr, "store: %s", PQerrorMessage(c));
    return c;
  }

  std::string CreateDatabase(const std::string& name) const {
    PGconn* c = Connect("postgres");
    PgValue(c, "CREATE DATABASE " + name);
    PQfinish(c);
    return name;
  }

  // The processor time the server has used so far: the postmaster's, that of its processes that
  // run (the background ones, the connections'), and that of those that ended (it reaped them).
  double CpuMs() const {
    long postmaster = 0;
    std::ifstream(root_ / "data" / "postmaster.pid") >> postmaster;
    double total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      long parent = 0, pid = std::atol(entry.path().filename().c_str());
      const std::vector<double> t = pid > 0 && postmaster > 0 ? ProcessTimes(pid, &parent) : std::vector<double>();
      if (t.size() == 4 && pid == postmaster) total += t[0] + t[1] + t[2] + t[3];
      if (t.size() == 4 && parent == postmaster) total += t[0] + t[1];
    }
    return total;
  }

 private:
  static uint16_t FreeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
  }

  fs::path root_;
  std::string password_;
  uint16_t port_ = 0;
  bool running_ = false;
};

// A program run to its end: its wall and processor time (its children's included), its own
// processor time (read while it is a zombie: once reaped, only the sum is left), its output.
struct Timed {
  double ms = 0, cpuMs = 0, ownCpuMs = 0;
  std::string out;
};

Timed RunTimed(const std::vector<std::string>& args) {
  Timed t;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return t;
  const auto start = Clock::now();
  const pid_t pid = Start(args, fds[1], -1);
  close(fds[1]);
  t.out = bench::ReadAll(fds[0]);
  close(fds[0]);
  siginfo_t info{};
  if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
    const std::vector<double> own = ProcessTimes(pid);
    if (own.size() == 4) t.ownCpuMs = own[0] + own[1];
    bench::Wait(pid, nullptr, &t.cpuMs);
  }
  t.ms = Ms(start);
  return t;
}

// The number of unit results a store holds.
long long SqliteCount(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_prepare_v2(db, "SELECT count(*) FROM unit_result", -1, &s, nullptr);
  const long long n = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// --- The store of a million results -----------------------------------------------------------
// Runs of {P} units each at one of four stations, started evenly over ten weeks (with 1,000
// results a run, about 14 runs a day); run k tests the SNs from k * {P} on, modulo the {S} SNs,
// so that each SN is tested every {S} / {P} runs. The second half of the runs finds the units on
// a new firmware version: each SN has two rows in units. One result in 37 failed its measurement.
// Each result has three steps, each with a check, and a measurement in the second. The same
// statements fill both stores: the counter is a view of each dialect's own, and SQLite gets a
// to_timestamp() of the bench's that writes a time as the program does. {R} results, {K} runs,
// {G} seconds between runs, {E} the first run's start (2026-01-01T00:00:00Z), {O} what lets
// PostgreSQL take the ids given.
const char kGenerate[] = R"sql(
INSERT INTO runs (id, run_id, station, scenario, scenario_sha256, command, started, ended, exit_status) {O}
SELECT n + 1, '00000000-0000-4000-8000-' || (100000000000 + n), 'station-' || (n % 4), 'line', NULL,
  'korrin-exchange --units units.csv --scenario line.yaml --results store', to_timestamp({E} + n * {G}),
  to_timestamp({E} + n * {G} + 600), 4 FROM counter WHERE n < {K};
INSERT INTO units (id, sn, fr, version, address) {O}
SELECT v.v * {S} + n + 1, 'KS' || (100000 + n), 'KF-1', CASE v.v WHEN 0 THEN '1.0' ELSE '1.1' END,
  '127.0.' || (1 + n / 250) || '.' || (1 + n % 250) FROM counter, (SELECT 0 AS v UNION ALL SELECT 1) v WHERE n < {S};
INSERT INTO unit_result (id, run, unit, unit_key, outcome, started, seconds, reason) {O}
SELECT n + 1, n / {P} + 1, CASE WHEN n / {P} >= {K} / 2 THEN {S} ELSE 0 END + n % {S} + 1, 'KS' || (100000 + n % {S}),
  CASE WHEN n % 37 = 7 THEN 'failed' ELSE 'passed' END, to_timestamp({E} + (n / {P}) * {G} + (n % {P}) / 32 * 0.3),
  0.25 + (n % 13) * 0.01,
  CASE WHEN n % 37 = 7 THEN 'measure failed: step "power" answer 1: SUPPLY is 4.61 V, limits 4.75 to 5.25 V' ELSE '' END
FROM counter;
INSERT INTO step_result (id, unit_result, position, step, round, attempts, outcome, seconds, latency_ms) {O}
SELECT (u.id - 1) * 3 + p.p + 1, u.id, p.p, p.name, 1, 1,
  CASE WHEN p.p = 1 AND u.outcome = 'failed' THEN 'failed' ELSE 'passed' END, 0.08, 1.5 + (u.id % 7) * 0.1
FROM unit_result u, (SELECT 0 AS p, 'identity' AS name UNION ALL SELECT 1, 'power' UNION ALL SELECT 2, 'status') p;
INSERT INTO check_result (step_result, position, expression, ok, path, value)
SELECT s.id, 0, CASE s.position WHEN 0 THEN '/RESPONSE/SN = ''{{SN}}''' ELSE '/RESPONSE/STATE = ''ready''' END, true, NULL, NULL
FROM step_result s;
INSERT INTO measurement (step_result, position, name, value, unit, low, high, marginal_low, marginal_high, outcome)
SELECT s.id, 0, 'supply', CASE s.outcome WHEN 'failed' THEN 4.61 ELSE 5.02 END, 'V', 4.75, 5.25, NULL, NULL,
  CASE s.outcome WHEN 'failed' THEN 'fail' ELSE 'pass' END FROM step_result s WHERE s.position = 1;
)sql";

struct Shape {
  long long results = 1000000, sns = 10000, unitsPerRun = 1000;
};

std::string Shaped(std::string sql, const Shape& shape, bool postgres) {
  const long long runs = std::max(1LL, shape.results / shape.unitsPerRun);
  const std::pair<std::string, std::string> values[] = {
      {"{R}", std::to_string(shape.results)}, {"{S}", std::to_string(shape.sns)},
      {"{P}", std::to_string(shape.unitsPerRun)}, {"{K}", std::to_string(runs)},
      {"{G}", std::to_string(70.0 * 86400 / static_cast<double>(runs))}, {"{E}", "1767225600"},
      {"{O}", postgres ? "OVERRIDING SYSTEM VALUE" : ""}};
  for (const auto& [key, value] : values)
    for (size_t p = sql.find(key); p != std::string::npos; p = sql.find(key)) sql.replace(p, key.size(), value);
  return sql;
}

// to_timestamp(seconds) in SQLite: the time as the program writes it, with its offset.
void ToTimestamp(sqlite3_context* context, int, sqlite3_value** argv) {
  const double seconds = sqlite3_value_double(argv[0]);
  const time_t whole = static_cast<time_t>(seconds);
  tm t{};
  gmtime_r(&whole, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(std::min(999999L, std::lround((seconds - static_cast<double>(whole)) * 1e6))));
  sqlite3_result_text(context, text, -1, SQLITE_TRANSIENT);
}

bool FillSqlite(const fs::path& file, const Shape& shape) {
  sqlite3* db = nullptr;
  char* message = nullptr;
  const std::string sql = Shaped(
      "PRAGMA synchronous=OFF; PRAGMA cache_size=-262144; BEGIN; CREATE TEMP VIEW counter (n) AS WITH RECURSIVE "
      "c (n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n + 1 < {R}) SELECT n FROM c;" + std::string(kGenerate) +
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", shape, false);
  const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_create_function(db, "to_timestamp", 1, SQLITE_UTF8, nullptr, ToTimestamp, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "store: filling the SQLite store: %s\n", message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

// The foreign keys are not checked row by row while the bench fills the tables, the identities
// are set past the ids given, and the tables analyzed as autovacuum would have done by the time
// anyone asks.
bool FillPostgres(PGconn* c, const Shape& shape) {
  const std::string sql = Shaped(
      "SET session_replication_role = replica; BEGIN; CREATE TEMP VIEW counter (n) AS SELECT generate_series(0, {R} - 1);" +
      std::string(kGenerate) +
      "SELECT setval(pg_get_serial_sequence(t, 'id'), 1 + {R} * 3) FROM unnest(ARRAY['runs', 'units', 'unit_result', "
      "'step_result']) t; COMMIT; RESET session_replication_role;", shape, true);
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "store: filling the PostgreSQL store: %s", PQerrorMessage(c));
  PQclear(r);
  PgValue(c, "VACUUM ANALYZE");
  PgValue(c, "CHECKPOINT");
  return ok;
}

// The history query's plan and its own time on a warm connection, as each store runs it.
std::string SqliteQuery(const fs::path& file, const std::string& sn, double* ms) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  std::string plan;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::string query = "SELECT run_id, station, scenario, started, sn, fr, version, address, outcome, seconds, reason "
                            "FROM unit_results WHERE sn = ?1 ORDER BY started DESC";
  for (const std::string& sql : {"EXPLAIN QUERY PLAN " + query, query, query}) {
    const auto start = Clock::now();
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_text(s, 1, sn.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      if (sql != query) plan += (plan.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    sqlite3_finalize(s);
    *ms = Ms(start);
  }
  sqlite3_close(db);
  return plan;
}

std::string PgQuery(PGconn* c, const std::string& sn, double* ms) {
  std::string plan;
  const std::string query = "SELECT run_id, station, scenario, (extract(epoch FROM started) * 1000000)::bigint, sn, fr, "
                            "version, address, outcome, seconds, reason FROM unit_results WHERE sn = $1 ORDER BY started DESC";
  const char* values[] = {sn.c_str()};
  for (const std::string& sql : {"EXPLAIN (ANALYZE, COSTS OFF) " + query, query, query}) {
    const auto start = Clock::now();
    PGresult* r = PQexecParams(c, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    *ms = Ms(start);
    for (int i = 0; sql != query && i < PQntuples(r); ++i) plan += (i ? "; " : "") + std::string(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  return std::regex_replace(plan, std::regex("\\s+"), " ");
}

// The whole --history command's wall times, the SNs taken in turn, after one of each SN to warm
// the caches; the lines the first printed.
std::vector<double> HistoryMs(const std::string& target, const std::vector<std::string>& sns, int runs, size_t* lines) {
  const std::string out = RunTimed({KORRIN_EXCHANGE, "--results", target, "--history", sns[0]}).out;
  for (size_t i = 1; i < sns.size(); ++i) RunTimed({KORRIN_EXCHANGE, "--results", target, "--history", sns[i]});
  *lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(RunTimed({KORRIN_EXCHANGE, "--results", target, "--history", sns[i % sns.size()]}).ms);
  std::sort(times.begin(), times.end());
  return times;
}

// What the bench started and must end when it is interrupted: the device and the server (its
// postmaster, which a SIGINT shuts down at once, as pg_ctl stop -m fast does); then its folder
// goes, by a program of its own (a signal handler may start one, not remove a tree).
volatile pid_t gDevice = -1, gPostmaster = -1;
char* gRemove[4] = {const_cast<char*>("/bin/rm"), const_cast<char*>("-rf"), nullptr, nullptr};

void EndStarted(int signal) {
  if (gDevice > 0) kill(gDevice, SIGTERM);
  if (gPostmaster > 0) kill(gPostmaster, SIGINT);
  const timespec tenth{0, 100000000};
  for (int i = 0; i < 100 && gPostmaster > 0 && kill(gPostmaster, 0) == 0; ++i) nanosleep(&tenth, nullptr);
  if (gRemove[2] && fork() == 0) execv(gRemove[0], gRemove);
  _exit(128 + signal);
}

// Each way of running the station: the times of its rounds.
struct Way {
  std::vector<double> ms, ownMs, serverMs;
  double Ms() const { return Median(ms); }
  double Own() const { return Median(ownMs); }
  double Server() const { return Median(serverMs); }
};

}  // namespace

int main(int argc, char** argv) {
  const int units = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Shape shape;
  if (argc > 3) shape.results = std::atoll(argv[3]);
  shape.sns = std::max(1LL, std::min(shape.sns, shape.results / 100));
  shape.unitsPerRun = std::min(shape.unitsPerRun, shape.sns);
  const int historyRuns = argc > 4 ? std::atoi(argv[4]) : 20;
  const int jobs = 32;
  // The server's programs would follow PG* settings elsewhere; the bench's server is its own.
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "PGSERVICE", "PGOPTIONS"}) unsetenv(name);
  setenv("LC_ALL", "C", 1);
  const fs::path dir = fs::temp_directory_path() / ("bench-store-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string answer = "<?xml version=\"1.0\"?><RESPONSE><SN>{{SN}}</SN><STATE>ready</STATE><SESSION>s{{N}}</SESSION>";
  Write(dir / "answer.xml", answer + "<SUPPLY>5.02</SUPPLY></RESPONSE>");
  Write(dir / "low.xml", answer + "<SUPPLY>4.61</SUPPLY></RESPONSE>");
  Write(dir / "status.xml", "<?xml version=\"1.0\"?><REQUEST><TD/><CMD>STATUS</CMD></REQUEST>");
  Write(dir / "power.xml", "<?xml version=\"1.0\"?><REQUEST><TD/><CMD>POWER</CMD><S>{{session}}</S></REQUEST>");
  // 3 steps with checks, a capture and a measurement; units 7 and 8 answer with a supply out of
  // its limits, so that some results fail and carry their failure lines.
  Write(dir / "line.yaml", "name: line\nconnect: \"{{ADDRESS}}:{{PORT}}\"\ntimeout: 1000\nsteps:\n"
                           "  - {name: identity, send: status.xml, checks: [\"/RESPONSE/SN = '{{SN}}'\"],"
                           " capture: {session: string(/RESPONSE/SESSION)}}\n"
                           "  - {name: power, send: power.xml, checks: [\"/RESPONSE/STATE = 'ready'\"],"
                           " measure: [{name: supply, value: /RESPONSE/SUPPLY, unit: V, low: 4.75, high: 5.25}]}\n"
                           "  - {name: status, send: status.xml, checks: [\"/RESPONSE/STATE = 'ready'\"]}\n");
  bench::Child device = bench::Spawn({KORRIN_DEVICE, "--quiet", "--fleet", std::to_string(units), "--listen", "127.0.0.1:0",
                                      "--reply", (dir / "answer.xml").string(), "--fleet-reply",
                                      "7-8=" + (dir / "low.xml").string(), "--fleet-csv", (dir / "units.csv").string()},
                                     true);
  for (int i = 0; i < units; ++i)
    if (bench::ReadLine(device.out).find("listening on") == std::string::npos) {
      std::fprintf(stderr, "store: korrin-device did not start\n");
      return 1;
    }
  PgCluster pg;
  std::string pgWhy;
  gDevice = device.pid;
  gRemove[2] = strdup(dir.c_str());
  signal(SIGINT, EndStarted);
  signal(SIGTERM, EndStarted);
  const bool havePg = pg.Start(dir, &pgWhy);
  pid_t postmaster = -1;
  if (havePg) std::ifstream(dir / "pg" / "data" / "postmaster.pid") >> postmaster;
  gPostmaster = postmaster;
  if (!havePg) std::fprintf(stderr, "store: no PostgreSQL: %s\n", pgWhy.c_str());
  const auto serverCpu = [&] { return havePg ? pg.CpuMs() : 0.0; };

  // 1. The cost of storing. The machine's speed drifts over minutes (other work, its clock):
  // each round starts with another way, and a way is judged by its ratios to its round's run
  // without a store.
  Way none, sqlite, postgres;
  bool right = true;
  const auto run = [&](Way* way, const char* name, int round, const std::vector<std::string>& extra) {
    std::vector<std::string> args{KORRIN_EXCHANGE, "--units", (dir / "units.csv").string(), "--scenario",
                                  (dir / "line.yaml").string(), "--jobs", std::to_string(jobs)};
    args.insert(args.end(), extra.begin(), extra.end());
    const double server = serverCpu();
    const Timed t = RunTimed(args);
    way->ms.push_back(t.ms);
    way->ownMs.push_back(t.ownCpuMs);
    way->serverMs.push_back(serverCpu() - server);
    const int failed = units > 8 ? 2 : 0;
    const size_t line = t.out.rfind("station units ");
    const bool ok = t.out.find("station units " + std::to_string(units) + " passed " + std::to_string(units - failed) +
                               " failed " + std::to_string(failed) + " missing 0 error 0") != std::string::npos;
    std::fprintf(stderr, "round %d %s: %.0f ms, processor %.0f ms, the station's own %.0f ms, the server's %.0f ms: %s%s",
                 round, name, t.ms, t.cpuMs, t.ownCpuMs, way->serverMs.back(),
                 line == std::string::npos ? "no summary\n" : t.out.substr(line).c_str(), ok ? "" : "  WRONG\n");
    right = right && ok;
  };
  const std::vector<std::function<void(int)>> ways{
      [&](int round) { run(&none, "no store", round, {}); },
      [&](int round) {
        const fs::path file = dir / ("store-" + std::to_string(round) + ".db");
        run(&sqlite, "--results sqlite", round, {"--results", file.string()});
        right = SqliteCount(file) == units && right;
        fs::remove(file);
      },
      [&](int round) {
        if (!havePg) return;
        const std::string db = pg.CreateDatabase("store_" + std::to_string(round));
        run(&postgres, "--results postgresql", round, {"--results", pg.Uri(db)});
        PGconn* c = pg.Connect(db);
        right = PgValue(c, "SELECT count(*) FROM unit_result") == std::to_string(units) && right;
        PQfinish(c);
      }};
  for (int round = 1; round <= rounds; ++round)
    for (size_t i = 0; i < ways.size(); ++i) ways[(i + static_cast<size_t>(round) - 1) % ways.size()](round);
  const auto ratio = [&](const Way& way) {
    std::vector<double> r;
    for (size_t i = 0; i < way.ms.size() && i < none.ms.size(); ++i) r.push_back(way.ms[i] / none.ms[i]);
    return Median(r);
  };
  const double base = none.Ms();
  std::printf("store cost, sqlite: %d units, %d at once, %d rounds: no store %.0f ms, --results FILE %.0f ms, ratio %.3f "
              "(goal <= 1.10); the station's own processor time %.0f ms, %.0f ms with --results; outcomes and stored "
              "units %s\n",
              units, jobs, rounds, base, sqlite.Ms(), ratio(sqlite), none.Own(), sqlite.Own(), right ? "right" : "WRONG");
  if (havePg)
    std::printf("store cost, postgresql: %d units over loopback, a fresh database each round: no store %.0f ms, "
                "--results URI %.0f ms, ratio %.3f (goal <= 1.20); the station's own processor time %.0f ms, the server's "
                "%.0f ms\n",
                units, base, postgres.Ms(), ratio(postgres), postgres.Own(), postgres.Server());
  else
    std::printf("store cost, postgresql: skipped: %s\n", pgWhy.c_str());

  // 3. Import: a station's records, written with --record DIR --results, each time into a fresh
  // store. Live, storing cost the station its own processor time over the run without a store
  // (reading each unit's record, storing it), and the server's.
  const fs::path records = dir / "station-records";
  RunTimed({KORRIN_EXCHANGE, "--units", (dir / "units.csv").string(), "--scenario", (dir / "line.yaml").string(), "--jobs",
            std::to_string(jobs), "--record", records.string(), "--results", (dir / "live.db").string()});
  const auto importInto = [&](const char* name, const Way& live, const std::function<std::string(int)>& target) {
    Way imported;
    for (int round = 1; round <= 3; ++round) {
      const double server = serverCpu();
      const Timed t = RunTimed({KORRIN_EXCHANGE, "--results", target(round), "--import", records.string()});
      imported.ms.push_back(t.ms);
      imported.ownMs.push_back(t.ownCpuMs);
      imported.serverMs.push_back(serverCpu() - server);
      if (t.out.find("import units " + std::to_string(units) + " stored " + std::to_string(units)) == std::string::npos) {
        std::fprintf(stderr, "store: the import printed: %s", t.out.c_str());
        right = false;
      }
    }
    const double liveMs = live.Own() - none.Own() + (&live == &postgres ? live.Server() : 0);
    const auto server = [&](const Way& w) { return &live == &postgres ? ", the server's " + std::to_string(std::lround(w.Server())) + " ms" : ""; };
    std::printf("import, %s: %d records into a fresh store %.0f ms, %.0f units/s (processor %.0f ms%s); live: the "
                "station's own processor time for storing %.0f ms%s, the run %.0f ms longer than without a store; goal, "
                "the import at least as fast as live (%.0f ms): %s\n",
                name, units, imported.Ms(), units / (imported.Ms() / 1000), imported.Own(), server(imported).c_str(),
                live.Own() - none.Own(), server(live).c_str(), live.Ms() - base, liveMs,
                imported.Ms() <= liveMs ? "met" : "missed");
  };
  importInto("sqlite", sqlite, [&](int round) { return (dir / ("import-" + std::to_string(round) + ".db")).string(); });
  if (havePg) importInto("postgresql", postgres, [&](int round) { return pg.Uri(pg.CreateDatabase("import_" + std::to_string(round))); });
  kill(device.pid, SIGTERM);
  bench::Wait(device.pid);
  gDevice = -1;
  close(device.out);

  // 2. --history on a million results: the store made by the program, then filled by the bench
  // and written out, so that the timed commands do not wait for the disk.
  std::vector<std::string> sns;
  for (long long i = 0; i < 5; ++i) sns.push_back("KS" + std::to_string(100000 + (i * 2311 + 17) % shape.sns));
  std::vector<double> start;
  for (int i = 0; i < 5; ++i) start.push_back(RunTimed({KORRIN_EXCHANGE, "--version"}).ms);
  const auto history = [&](const char* name, const std::string& target, double fillMs, double queryMs,
                           const std::string& plan) {
    size_t lines = 0;
    const std::vector<double> times = HistoryMs(target, sns, historyRuns, &lines);
    std::fprintf(stderr, "%s store: %lld results written in %.0f ms; plan: %s\n", name, shape.results, fillMs, plan.c_str());
    std::printf("history, %s: %lld results, %lld SNs: --history SN %.1f ms (median of %d, %.1f to %.1f ms, %zu lines each; "
                "goal <= 50 ms); the query alone %.2f ms; korrin-exchange --version %.1f ms\n",
                name, shape.results, shape.sns, Median(times), historyRuns, times.front(), times.back(), lines, queryMs, Median(start));
  };
  const fs::path big = dir / "history.db";
  RunTimed({KORRIN_EXCHANGE, "--results", big.string(), "--history", "none"});
  auto filling = Clock::now();
  double queryMs = 0;
  if (FillSqlite(big, shape)) {
    sync();
    const double fillMs = Ms(filling);
    const std::string plan = SqliteQuery(big, sns[0], &queryMs);
    history("sqlite", big.string(), fillMs, queryMs, plan);
  }
  if (havePg) {
    const std::string db = pg.CreateDatabase("history");
    RunTimed({KORRIN_EXCHANGE, "--results", pg.Uri(db), "--history", "none"});
    PGconn* c = pg.Connect(db);
    filling = Clock::now();
    if (FillPostgres(c, shape)) {
      sync();
      const double fillMs = Ms(filling);
      const std::string plan = PgQuery(c, sns[0], &queryMs);
      history("postgresql", pg.Uri(db), fillMs, queryMs, plan);
    }
    PQfinish(c);
  } else {
    std::printf("history, postgresql: skipped: %s\n", pgWhy.c_str());
  }
  pg.Stop();
  gPostmaster = -1;
  fs::remove_all(dir);
  return right ? 0 : 1;
}
