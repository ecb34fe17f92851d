// options.cpp -- korrin-exchange's command line on CLI11: the options, their checks, the help
// text with every exit status.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "exchange/checks.h"
#include "exchange/exchange.h"
#include "exchange/measure.h"
#include "exchange/store.h"
#include "exchange/variables.h"
#include "korrin_version.h"

namespace {

// CLI11's help without its own usage line: the description opens with ours.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override { return std::string(); }
};

// One text serves twice: it opens the --help description in ParseOptions, and UsageError prints it
// after every usage error, so both show the same command forms.
const char kUsage[] =
    "usage: korrin-exchange (--connect ADDR:PORT | --listen [ADDR:]PORT) [options]\n"
    "       korrin-exchange --scenario FILE [options]\n"
    "       korrin-exchange --units (FILE | discover:PORT) (--scenario FILE | --send ...) [options]\n"
    "       korrin-exchange --discover PORT --for MS [--json]\n"
    "       korrin-exchange --results TARGET (--import FILE|DIR ... | --history SN [--json])\n"
    "       korrin-exchange --results TARGET --report FILE [--since DATE] [--until DATE] [--scenario NAME]\n";

// This is fixed text handed to CLI11 as the footer of --help. Nothing ties it to the code that
// prints the event lines or returns the exit statuses, so a change there has to be repeated here
// by hand.
const char kFooter[] =
    "Output: one line per event on standard output:\n"
    "  HH:MM:SS.mmm out SIZE ROOT              a request went out (SIZE in bytes, without the\n"
    "                                          zero byte; ROOT its root element)\n"
    "  HH:MM:SS.mmm in SIZE ROOT [LATENCY ms]  a document arrived; an answer shows its latency\n"
    "                                          after the request\n"
    "  HH:MM:SS.mmm event WHAT ...             connected PEER, tls VERSION CIPHER verify ...,\n"
    "                                          missing N after ROOT (FILE)\n"
    "and at the end the summary: sent, received, missing and the answer latency\n"
    "p50/p95/p99/max. What the window shows in a message box goes to standard error as one\n"
    "line: CAPTION: TEXT.\n"
    "\n"
    "Tests: --check and --capture belong to the --send before them (before any --send: to\n"
    "the --first documents). With checks, captures, a schema, a scenario or --junit, a line\n"
    "  HH:MM:SS.mmm event step NAME              opens each step, an answer that fails ends\n"
    "                                          with FAIL N of M checks, and each failure is\n"
    "                                          a line on standard error:\n"
    "  check failed: step \"NAME\" answer N: EXPR (PATH is \"VALUE\")\n"
    "  schema failed: step \"NAME\" answer N: line L: REASON\n"
    "  measure failed: step \"NAME\" answer N: SUPPLY is 4.61 V, limits 4.75 to 5.25 V\n"
    "  missing: step \"NAME\": N of M answers did not arrive within MS ms\n"
    "A step sent again (--retry) shows its last attempt's lines, ending \"after N attempts in S s\".\n"
    "The summary then gains: checks N failed M, and measurements N failed M marginal K.\n"
    "\n"
    "Station runs (--units): each unit runs as a korrin-exchange of its own with its ADDRESS,\n"
    "PORT, FR, SN and VERSION as variables ({{SN}}); a line per unit as it ends:\n"
    "  HH:MM:SS.mmm unit SN ADDRESS passed|failed|missing|error S.s s[: REASON]\n"
    "and \"station units N passed P failed F missing M error E in S.s s\". --record and --save\n"
    "name folders (SN.jsonl, SN/0001.xml); --junit has a suite per unit. Exit status: 0 every\n"
    "unit passed, 2 a unit could not be set up or ran out of time, else 1 a unit missed an\n"
    "answer, else 4 a unit failed a check or a measurement; 1 too when no unit announced.\n"
    "Results (--results FILE for SQLite, or a postgresql:// URI): each unit's result is\n"
    "stored when it ends; a store that cannot take them costs only those units: the run ends\n"
    "with exit 2 and \"--results: N of M units not stored (REASON); import RECORD to store\n"
    "them\". --import stores records as if live, each unit once; --history SN prints a unit's\n"
    "results, newest first: STARTED STATION SCENARIO OUTCOME SECONDS [REASON].\n"
    "--discover prints one line per device, newest first: IP, FR, SN and VERSION separated\n"
    "by tabs; with --json a JSON array of objects with the keys ip, fr, sn and version.\n"
    "\n"
    "Exit status:\n"
    "  0    every expected document arrived\n"
    "  1    one or more expected documents were missing at their time-out\n"
    "  2    the set-up failed: connect, bind, TLS handshake or verification, a credential file,\n"
    "       the --schema, or the --save folder, the --record, --junit or --html file could not\n"
    "       be made or written; or units were not stored (--results), or the store is newer\n"
    "  3    a request file was refused (missing, unreadable, too large or not XML), or it\n"
    "       uses a {{NAME}} that no step captures and no --var or vars: gives\n"
    "  4    every expected document arrived, but a check, a measurement or the schema failed\n"
    "  64   wrong usage\n"
    "  130  interrupted (Ctrl+C, SIGTERM, the console closing); the connection is shut down\n"
    "       and the record is complete\n";

// Reads a port in plain decimal digits. On false *port is left as it was, so a caller can report
// the text it was given without clearing anything.
bool ParsePort(const std::string& text, uint16_t* port) {
  // std::stoul would accept a sign or leading blanks and would throw on an empty or huge number.
  // Digits alone, and at most five of them, rule all of that out before it is called.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(text);
  // Five digits reach up to 99999, so the range still needs its own test. Without it the cast
  // below would wrap: 65536 would become 0 and 65537 would become 1.
  if (n < 1 || n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

// Returns the usage status, so that a check can print and leave in one statement: return
// UsageError(...). All of its text goes to standard error, which keeps standard output clear for a
// script that reads it.
int UsageError(const std::string& what) {
  PrintError("korrin-exchange: " + what);
  std::fputs(kUsage, stderr);
  std::fputs("Try 'korrin-exchange --help' for more.\n", stderr);
  return kExitUsage;
}

bool ParseIPv4(const std::string& text, uint32_t* address) {
  uint32_t a = 0;
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A field without digits ("1..2.3") or with more than three is refused. The limit also keeps
    // std::stoul in range. Leading zeros do not mean octal here: "010" is read as 10.
    if (end == at || end - at > 3) return false;
    const unsigned value = static_cast<unsigned>(std::stoul(text.substr(at, end - at)));
    if (value > 255) return false;
    a = (a << 8) | value;
    if (field < 3) {
      if (end >= text.size() || text[end] != '.') return false;
      // Steps over the dot, so that the next field starts at its own first digit.
      ++end;
    } else if (end != text.size()) {
      return false;
    }
    at = end;
  }
  *address = a;
  return true;
}

// The name has to be usable inside {{NAME}}, so it is held to ASCII letters, digits and the
// underscore. The empty name is refused; a digit in first place is allowed.
bool ValidCaptureName(const std::string& name) {
  return !name.empty() &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

// True when the run has something to judge or to report beyond whether the documents arrived. One
// such option on the run, on the first documents or on a single step is enough. A step with a
// retry counts too, since repeating it depends on a verdict on its answers.
bool Options::TestRun() const {
  if (!schemaFile.empty() || !junitFile.empty() || !scenarioFile.empty() || !first.checks.empty() ||
      !first.captures.empty() || KeepsResults())
    return true;
  for (const Step& step : steps)
    if (!step.checks.empty() || !step.captures.empty() || step.retryForMs > 0) return true;
  return AnyMeasures();
}

// The documents the device sends first are held apart from the steps, so both places are searched.
// TestRun leaves measurements to this method.
bool Options::AnyMeasures() const {
  if (!first.measures.empty()) return true;
  for (const Step& step : steps)
    if (!step.measures.empty()) return true;
  return false;
}

// The names that a station run gives each unit its own values for. ParseOptions uses the list
// twice: to drop these names from the run's variables, and to keep a --var of the same name out of
// the units' arguments.
const char* const kUnitVariables[5] = {"ADDRESS", "PORT", "FR", "SN", "VERSION"};

// Replaces each {{NAME}} in the text by its value from o.vars. On false, missing holds the name
// that had no value, which the callers put into their message. While a station reads its options
// an unknown name is no error: it is put back unchanged, so "//unit[@sn='{{SN}}']" comes out as it
// went in.
bool FillVariables(const Options& o, const std::string& text, std::string* out, std::string* missing) {
  std::string kept;  // a unit's name, kept as it stands while a station reads its options
  return FillPlaceholders(
      text,
      [&o, &kept](const std::string& name) -> const std::string* {
        const auto it = o.vars.find(name);
        if (it != o.vars.end()) return &it->second;
        // A null pointer reports the name as having no value. This is the case in an ordinary run,
        // where no later reader could supply it.
        if (!o.stationReading) return nullptr;
        // The lambda hands back a pointer, so the text must outlive the call and is held in kept
        // outside it. The next unknown name overwrites it.
        kept = "{{" + name + "}}";
        return &kept;
      },
      out, missing);
}

// Tells whether a filled text still has placeholders that only a unit's own run can replace. Such
// a text must not be compiled or parsed yet, because it is not in its final form. Outside a
// station run the answer is always false.
bool LeftToUnits(const Options& o, const std::string& filled) {
  return o.stationReading && !PlaceholderNames(filled).empty();
}

// Adds up every time-out, pause and retry period as if each were used in full; main adds 10 s and
// takes the sum as the default limit for a unit. One step that expects one document, with a 5000
// ms time-out and no retry, gives 5000, and so a limit of 15000 ms. The first documents are waited
// for once, so they stay outside the multiplication by repeat.
long long LongestRunMs(const Options& o) {
  long long ms = o.first.expect * o.timeoutMs;
  long long round = 0;
  // A negative step.expect means the step has no count of its own and takes the run's. A step with
  // a retry gets its waits a second time, which leaves room for an attempt that begins just as the
  // retry period ends. With a 5000 ms time-out, one document and a 20000 ms retry, that is 5000 +
  // 20000 + 5000 = 30000 ms.
  for (const Step& step : o.steps)
    round += (step.expect >= 0 ? step.expect : o.expect) * o.timeoutMs + o.intervalMs + step.retryForMs +
             (step.retryForMs > 0 ? (step.expect >= 0 ? step.expect : o.expect) * o.timeoutMs : 0);
  ms += round * o.repeat;
  return ms;
}

namespace {

// Fills the variables into every check, capture and measure of the command line and compiles
// it; a usage error names the first that has a name without a value or does not compile.
int CompileAll(Options* o) {
  // The first documents are treated as one more step and come first. The vector holds pointers
  // into o->steps, so no step may be added or removed while they are in use.
  std::vector<Step*> all{&o->first};
  for (Step& step : o->steps) all.push_back(&step);
  // Fills one text in place. If a name has no value, the text stays as it was, the usage error is
  // printed and its exit status is left in *status for the caller to return.
  auto fill = [o](std::string* text, const std::string& what, int* status) {
    std::string filled, missing;
    if (!FillVariables(*o, *text, &filled, &missing)) {
      *status = UsageError(what + ": {{" + missing + "}} has no value: give --var " + missing + "=VALUE");
      return false;
    }
    *text = std::move(filled);
    return true;
  };
  for (Step* step : all) {
    std::string why;
    int status = -1;
    // The label passed to fill is built before the text is replaced, so a message about a missing
    // value shows the check as it was typed. A message about a bad expression shows it with the
    // values already filled in.
    for (std::string& check : step->checks) {
      if (!fill(&check, "--check '" + check + "'", &status)) return status;
      // The compiled expression is thrown away and the step keeps only the text. Compiling here
      // turns a mistake into a usage error before any exchange has begun.
      XPathExpression e;
      if (!LeftToUnits(*o, check) && !e.Compile(check, &why)) return UsageError("--check '" + check + "': not a valid XPath expression (" + why + ")");
    }
    for (auto& [name, expression] : step->captures) {
      // A capture with the name of a variable would give {{NAME}} two sources, so it is refused.
      if (o->vars.count(name)) return UsageError("--capture " + name + ": a variable has that name (--var or vars:)");
      if (!fill(&expression, "--capture " + name + "='" + expression + "'", &status)) return status;
      XPathExpression e;
      if (!LeftToUnits(*o, expression) && !e.Compile(expression, &why))
        return UsageError("--capture " + name + "='" + expression + "': not a valid XPath expression (" + why + ")");
    }
    for (MeasureSpec& m : step->measures) {
      if (!fill(&m.expression, "--measure " + m.name + "='" + m.expression + "'", &status)) return status;
      XPathExpression e;
      if (!LeftToUnits(*o, m.expression) && !e.Compile(m.expression, &why))
        return UsageError("--measure " + m.name + "='" + m.expression + "': not a valid XPath expression (" + why + ")");
      // The limits are judged here and not as each option is read, since --low, --high and
      // --marginal may come in any order and are complete only once the whole command line has
      // been read.
      const std::string mistake = LimitsMistake(m);
      if (!mistake.empty()) return UsageError("--measure " + m.name + ": " + mistake);
    }
  }
  // A negative result means that all is well and the caller goes on. Zero and above are exit
  // statuses, the same rule ParseOptions follows towards main.
  return -1;
}

// A number of a measurement's option.
bool ReadLimit(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // The whole text has to be the number: for "4.75V" strtod stops at the V and the limit is
  // refused. An empty text needs its own test, because there the end pointer equals the end of the
  // text. The last test turns away "inf", "nan" and numbers too large for a double, such as 1e999.
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(*value);
}

// The station's options and what each takes: they and the unit's outputs are the station's, not
// its units'.
bool StationOption(const std::string& arg, bool* takesValue) {
  // An option that belongs to the station must be listed here as well as declared in ParseOptions;
  // otherwise it is copied into every unit's command line. The list a name stands in decides
  // whether the argument after it is dropped too.
  static const char* const kWithValue[] = {"--units", "--jobs", "--unit-timeout", "--for", "--junit", "--record",
                                           "--save", "--results", "--station", "--html"};
  static const char* const kFlags[] = {"--watch", "--quiet"};
  for (const char* name : kWithValue) {
    const std::string n = name;
    // In this spelling the value is the next argument, so the caller has to skip that one as well.
    if (arg == n) {
      *takesValue = true;
      return true;
    }
    // In the spelling "--jobs=4" the value is part of the same argument and nothing more is to be
    // skipped. The equals sign is part of the comparison, so a longer option that merely starts
    // with the same letters does not match.
    if (arg.rfind(n + "=", 0) == 0) {
      *takesValue = false;
      return true;
    }
  }
  for (const char* name : kFlags)
    if (arg == name) {
      *takesValue = false;
      return true;
    }
  return false;
}

}  // namespace

// Returns -1 when the run may go on, else the exit status to end with: 0 after --help or
// --version, kExitUsage after a mistake. CLI11 parses first, then the store commands and
// --discover are settled and return early. After that come the variables, the station's arguments,
// the steps and last the address, each relying on the one before. After an error *o may be partly
// filled.
int ParseOptions(int argc, char** argv, Options* o) {
  CLI::App app{std::string(kUsage) + "\n" +
               "Runs the Korrin Form Test console's exchanges with a device unattended: the same\n"
               "connection, TLS, stamping, framing and saving as the window, for scripts and CI,\n"
               "and checks what the device answers.",
               "korrin-exchange"};
  app.footer(kFooter);
  auto formatter = std::make_shared<Formatter>();
  formatter->column_width(28);
  app.formatter(formatter);
  app.set_version_flag("--version", "korrin-exchange " KORRIN_VERSION, "Print the version and exit");

  // These are kept as text because their syntax is checked after the parse. LoadScenario gets
  // pointers to connect and listen, so an address from a scenario goes through the same checks as
  // one from the command line.
  std::string connect, listen, discover;
  // Each option collects its values in a vector of its own, which loses the order between
  // different options. The loop over app.parse_order() further down restores it and attaches each
  // value to its step.
  std::vector<std::string> sends, checks, captures, vars, measures, units, lows, highs, marginals, retries;
  auto* optConnect = app.add_option("--connect", connect, "Connect to the device at ADDR:PORT")->type_name("ADDR:PORT");
  auto* optListen = app.add_option("--listen", listen,
                                   "Be the server: listen on PORT on every local address (ADDR, if\n"
                                   "given, must be 0.0.0.0) and take one device; a new one replaces it")
                        ->type_name("[ADDR:]PORT");
  auto* optTls = app.add_flag("--tls", o->tls, "Wrap the connection in TLS");
  auto* optProtocol = app.add_option("--protocol", o->protocol, "TLS protocol: SSL23, SSL3, TLS1, TLS11, TLS12, DTLS1 (default TLS1)")
      ->check(CLI::IsMember({"SSL23", "SSL3", "TLS1", "TLS11", "TLS12", "DTLS1"}));
  auto* optKey = app.add_option("--key", o->key, "Own RSA private key, PEM")->type_name("FILE");
  auto* optCert = app.add_option("--cert", o->cert, "Own certificate, PEM")->type_name("FILE");
  auto* optCa = app.add_option("--ca", o->ca, "CA certificates to verify the peer against, PEM")->type_name("FILE");
  auto* optVerifyLog = app.add_flag("--verify-log", o->verifyLog, "Print the verification log the window shows");
  auto* optSend = app.add_option("--send", sends, "Send FILE, stamped as a slot's Send does (repeatable, in order)")
      ->type_name("FILE");
  auto* optCheck = app.add_option("--check", checks,
                                  "An XPath 1.0 expression that must be true of every answer to the\n"
                                  "--send before it (repeatable)")
      ->type_name("EXPR");
  auto* optCapture = app.add_option("--capture", captures,
                                    "Keep the XPath string EXPR of the last answer to the --send\n"
                                    "before it as NAME; later request files have {{NAME}} replaced")
      ->type_name("NAME=EXPR");
  auto* optMeasure = app.add_option("--measure", measures,
                                    "Measure the XPath number EXPR of every answer to the --send before\n"
                                    "it as NAME; --unit, --low, --high and --marginal after it give its\n"
                                    "unit, its limits (inclusive) and a narrower band LOW:HIGH")
      ->type_name("NAME=EXPR");
  auto* optUnit = app.add_option("--unit", units, "The unit of the --measure before it (V, mA, ...)")->type_name("TEXT");
  auto* optLow = app.add_option("--low", lows, "The low limit of the --measure before it")->type_name("NUMBER");
  auto* optHigh = app.add_option("--high", highs, "The high limit of the --measure before it")->type_name("NUMBER");
  auto* optMarginal = app.add_option("--marginal", marginals,
                                     "The band inside the limits of the --measure before it; a value\n"
                                     "outside it passes as marginal")
      ->type_name("LOW:HIGH");
  auto* optRetry = app.add_option("--retry", retries,
                                  "Send the --send before it again every EVERY ms while it fails (a\n"
                                  "false check, a failed measure, a missing answer), for up to FOR ms")
      ->type_name("EVERY:FOR");
  auto* optVar = app.add_option("--var", vars,
                                "A value for {{NAME}} in connect, request files, checks, captures and\n"
                                "measures (repeatable; wins over a scenario's vars:)")
      ->type_name("NAME=VALUE");
  app.add_option("--expect", o->expect, "Documents to wait for after each send (default 1)")
      ->type_name("N")->check(CLI::NonNegativeNumber);
  app.add_option("--first", o->first.expect, "Documents the device sends before the first request (default 0)")
      ->type_name("N")->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", o->timeoutMs, "Time to wait for each expected document (default 5000)")
      ->type_name("MS")->check(CLI::Range(1LL, 86400000LL));
  app.add_option("--repeat", o->repeat, "Run the whole sequence of sends N times (default 1)")
      ->type_name("N")->check(CLI::Range(1LL, 1000000000LL));
  app.add_option("--interval", o->intervalMs, "Pause between sends (default 0)")
      ->type_name("MS")->check(CLI::Range(0LL, 86400000LL));
  app.add_option("--save", o->saveDir, "Write every document received, as the window's Save writes\n"
                                       "it, into DIR as 0001.xml, 0002.xml, ...")->type_name("DIR");
  app.add_option("--record", o->recordFile, "Write the whole exchange to FILE as JSON Lines")->type_name("FILE");
  app.add_option("--schema", o->schemaFile, "Validate every document received against this XML Schema")
      ->type_name("FILE");
  app.add_option("--junit", o->junitFile, "Write a JUnit XML report: one test case per step and round")
      ->type_name("FILE");
  auto* optScenario = app.add_option("--scenario", o->scenarioFile,
                                     "Read the connection, the steps and their checks from a YAML\n"
                                     "file; options given here override its top-level keys")
      ->type_name("FILE");
  app.add_flag("--quiet", o->quiet, "Print no event lines, only errors and the summary");
  app.add_flag("--trace", o->trace, "Write the console's trace lines to standard error");
  auto* optDiscoverJson = static_cast<CLI::Option*>(nullptr);
  auto* optDiscover = app.add_option("--discover", discover, "List the devices that announce themselves on PORT")
                          ->type_name("PORT");
  // CLI11 only checks the range here. Which options --for goes with, and what holds without it,
  // depends on the mode and is settled after the parse: --discover demands it, --units falls back
  // to 3000.
  auto* optFor = app.add_option("--for", o->forMs, "How long --discover or --units discover:PORT listens\n"
                                                   "(--units: default 3000; with --watch: until Ctrl+C)")
                     ->type_name("MS")->check(CLI::Range(0LL, 86400000LL));
  optDiscoverJson = app.add_flag("--json", o->json, "Print the devices (--discover) or the results (--history)\nas a JSON array");
  auto* optUnits = app.add_option("--units", o->units,
                                  "A station run: the run against every unit of a CSV table\n"
                                  "(address,port,sn,fr,version), or of those that announce\n"
                                  "themselves on PORT; each unit in a process of its own")
                       ->type_name("FILE|discover:PORT");
  // needs() makes CLI11 refuse the option when --units is absent. That the units must also come
  // from discover:PORT depends on the value of --units, and is tested after the parse.
  auto* optWatch = app.add_flag("--watch", o->watch, "With --units discover:PORT: keep listening, and test each\n"
                                                     "unit once when it first announces")
                       ->needs(optUnits);
  auto* optJobs = app.add_option("--jobs", o->jobs, "Units tested at once (default 8)")
                      ->type_name("N")->check(CLI::Range(1, 4096))->needs(optUnits);
  auto* optUnitTimeout = app.add_option("--unit-timeout", o->unitTimeoutMs,
                                        "End a unit that runs longer: an error (default: the longest\n"
                                        "the run can take, and 10 s)")
                             ->type_name("MS")->check(CLI::Range(1LL, 86400000LL))->needs(optUnits);
  (void)optJobs;
  (void)optUnitTimeout;
  auto* optResults = app.add_option("--results", o->results,
                                    "Store every unit's result: in an SQLite FILE (made on first\n"
                                    "use), or in PostgreSQL at a postgresql:// URI (its password\n"
                                    "best in PGPASSWORD or a password file)")
                         ->type_name("FILE|URI");
  auto* optStation = app.add_option("--station", o->station, "The station's name in the store (default: the host's name)")
                         ->type_name("NAME");
  // Takes one or more paths after a single --import, so a shell pattern that expands to many files
  // works.
  auto* optImport = app.add_option("--import", o->imports,
                                   "Store the records written by --record (a run's record, or a\n"
                                   "station's folder), as if stored live; what is stored already\n"
                                   "is stored once")
                        ->type_name("FILE|DIR")->expected(1, -1)->needs(optResults);
  auto* optHistory = app.add_option("--history", o->history, "Print the unit's stored results, newest first")
                         ->type_name("SN")->needs(optResults);
  auto* optHtml = app.add_option("--html", o->htmlFile,
                                 "Write an HTML report of the run: one file, whole in itself,\n"
                                 "with its charts")
                      ->type_name("FILE");
  auto* optReport = app.add_option("--report", o->reportFile,
                                   "Write an HTML report of the store's results (with --results;\n"
                                   "--since, --until and --scenario NAME choose them)")
                        ->type_name("FILE")->needs(optResults);
  auto* optSince = app.add_option("--since", o->since, "With --report: results from DATE on (YYYY-MM-DD or ISO 8601)")
                       ->type_name("DATE")->needs(optReport);
  auto* optUntil = app.add_option("--until", o->until, "With --report: results before DATE")
                       ->type_name("DATE")->needs(optReport);
  (void)optHtml;
  (void)optSince;
  (void)optUntil;
  // An empty group hides an option from CLI11's help while it is still parsed. The same holds for
  // the three options after it.
  auto* optRunId = app.add_option("--run-id", o->runId)->group("");
  auto* optUnitKey = app.add_option("--unit-key", o->unitKey)->group("");
  app.add_flag("--keep-results", o->keepResults)->group("");
  app.add_option("--scenario-sha256", o->scenarioSha256)->group("");
  optImport->excludes(optHistory);
  (void)optStation;
  (void)optRunId;
  (void)optUnitKey;
  optConnect->excludes(optListen)->excludes(optDiscover);
  optListen->excludes(optDiscover);
  // With a scenario the steps come from its file, so the options that build steps are refused
  // beside it. The others, such as --var and --timeout, may still be given.
  optScenario->excludes(optDiscover)->excludes(optSend)->excludes(optCheck)->excludes(optCapture)->excludes(optMeasure)
      ->excludes(optRetry);
  optUnits->excludes(optDiscover)->excludes(optListen);
  try {
    // CLI11 reports --help and --version as exceptions too. Both derive from ParseError, so their
    // handlers must stand before that one, or asking for help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }

  // needs() with two options would demand both of them; either one is enough here, so the rule is
  // tested by hand.
  if (optDiscoverJson->count() && !optDiscover->count() && !optHistory->count())
    return UsageError("--json goes with --discover or --history");
  if (Store::IsPostgres(o->results)) {
    // A password with a raw '@', '/', '?' or '#' is read by libpq as part of the host or the path,
    // and would then show in its messages: it must be written percent-encoded.
    const size_t start = o->results.find("://") + 3;
    // The text from the first '?' or '#' on is cut off, so that an '@' inside a query parameter is
    // not taken for the one before the host.
    const size_t query = o->results.find_first_of("?#", start);
    const std::string before = o->results.substr(start, query == std::string::npos ? std::string::npos : query - start);
    const size_t at = before.rfind('@');
    // The last '@' is taken as the one before the host; another '@' or a '/' ahead of it must then
    // belong to the user name or password. In "u:p@ss@host/db" the first '@' is at 3 and the last
    // at 6, so it is refused. In "u:p/w@host" the slash at 3 lies before the '@' at 5, so it is
    // refused as well. "u:p%40ss@host/db" passes.
    if (at != std::string::npos && (before.find('@') != at || before.find('/') < at))
      return UsageError("--results: write '@', '/', '?' and '#' in a URI's user name or password as %40, %2F, %3F "
                        "and %23");
  }
  // The store's commands: nothing is exchanged.
  if (optReport->count()) {
    // --scenario names the scenario whose results the report shows.
    o->reportScenario = o->scenarioFile;
    // The field must not keep the name, because elsewhere a scenarioFile that is not empty means a
    // YAML file to run; Options::TestRun, for one, reads it so.
    o->scenarioFile.clear();
    // This is a list of what is allowed, so an option newly added to the parser is refused with
    // --report until it is named here.
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() && name != "--report" && name != "--results" && name != "--since" && name != "--until" &&
          name != "--scenario" && name != "--trace")
        return UsageError(name + " does not go with --report");
    }
    return -1;
  }
  if (optImport->count() || optHistory->count()) {
    // main decides by this flag and not by the text of the serial number, so --history counts as
    // given whatever its value is.
    o->historyGiven = optHistory->count() > 0;
    // The list is shared by both commands. --json can stand in it without being let through for
    // --import, since the test above has already refused it without --discover or --history.
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() && name != "--import" && name != "--history" && name != "--results" && name != "--json" &&
          name != "--trace")
        return UsageError(name + " does not go with " + (optImport->count() ? "--import" : "--history"));
    }
    return -1;
  }
  if (optFor->count() && !optDiscover->count() && !optUnits->count())
    return UsageError("--for goes with --discover or --units discover:PORT");
  // Listening for devices has no natural end, and unlike a station run this mode has no default
  // for it.
  if (optDiscover->count() && !optFor->count()) return UsageError("--discover requires --for");
  if (optDiscover->count()) {
    o->discover = true;
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() && name != "--discover" && name != "--for" && name != "--json" && name != "--trace")
        return UsageError(name + " does not go with --discover");
    }
    if (!ParsePort(discover, &o->discoverPort)) return UsageError("--discover: a port of 1 to 65535, not '" + discover + "'");
    // Nothing is sent in this mode, so the steps and the address below are not needed.
    return -1;
  }

  // The variables of the command line; in a station run a unit's own names are the unit's.
  for (const std::string& v : vars) {
    std::string name, value;
    if (!ParseVariable(v, &name, &value))
      return UsageError("--var: NAME=VALUE with a NAME of letters, digits and '_', not '" + v + "'");
    // A NAME given twice keeps its last value. The map has to be complete before CompileAll runs,
    // since the checks, captures and measures are filled from it.
    o->vars[name] = value;
  }
  if (optUnits->count()) {
    // Set before anything is filled or compiled. From here on FillVariables leaves unknown names
    // in place, and LeftToUnits can put off what depends on them.
    o->stationReading = true;
    o->forGiven = optFor->count() > 0;
    // forGiven is kept apart from the number, so that the station can tell a 3000 typed by the
    // user from this default.
    if (!o->forGiven) o->forMs = 3000;
    if (o->watch && o->units.rfind("discover:", 0) != 0) return UsageError("--watch goes with --units discover:PORT");
    // The port is parsed only to report a mistake now; its value is dropped, and main passes the
    // text of --units on as it stands. The 9 is the length of "discover:".
    if (o->units.rfind("discover:", 0) == 0) {
      uint16_t port = 0;
      if (!ParsePort(o->units.substr(9), &port))
        return UsageError("--units discover:PORT with a port of 1 to 65535, not '" + o->units + "'");
    }
    // With a value for the whole run, {{SN}} would be filled in here, the same for every unit.
    // Erased, it stays a placeholder until the unit's own run.
    for (const char* name : kUnitVariables) o->vars.erase(name);
    // Each unit's run: this command line less the station's own options; its outputs and its
    // variables are added per unit.
    for (int i = 1; i < argc; ++i) {
      // The raw arguments are copied rather than rebuilt from the parsed options. Their order is
      // kept that way, and with it which --send each --check, --capture or --measure belongs to.
      const std::string arg = argv[i];
      bool takesValue = false;
      if (StationOption(arg, &takesValue)) {
        // "--jobs 4" takes up two arguments and "--jobs=4" one. Without this step the lone 4 would
        // be passed on to the units.
        if (takesValue) ++i;
        continue;
      }
      if (arg == "--var" && i + 1 < argc) {
        std::string name, value;
        if (ParseVariable(argv[i + 1], &name, &value) &&
            std::find(std::begin(kUnitVariables), std::end(kUnitVariables), name) != std::end(kUnitVariables)) {
          // Moves on to the value, and the loop's own step then passes it: "--var SN=123" leaves
          // nothing behind, while "--var LIMIT=5" is copied as two arguments.
          ++i;
          continue;
        }
      }
      o->childArguments.push_back(arg);
    }
    // StationOption has already dropped a --quiet given to the station, so each unit's command
    // line gets it once, whether the station itself is quiet or not.
    o->childArguments.push_back("--quiet");
  }

  // Stands before both ways of reading the steps, since CompileAll below compiles XPath
  // expressions. The store commands and --discover have returned by now and do without it.
  ChecksStartup();
  if (optScenario->count()) {
    // The lambda answers whether an option was given on the command line, which is what lets such
    // an option win over the scenario's key. A name the parser does not know counts as not given.
    const int status = LoadScenario(o->scenarioFile, o, &connect, &listen, [&app](const char* name) {
      const CLI::Option* option = app.get_option_no_throw(name);
      return option && option->count() > 0;
    });
    if (status >= 0) return status;
  } else {
    // The steps in the order given: a --check or --capture belongs to the --send before it, or
    // before any, to the documents the device sends first.
    size_t sendAt = 0, checkAt = 0, captureAt = 0, measureAt = 0, retryAt = 0, unitAt = 0, lowAt = 0, highAt = 0, marginalAt = 0;
    for (const CLI::Option* option : app.parse_order()) {
      // Looked up anew for each option, because adding a step can move the vector's elements and
      // leave an older reference dangling. Until the first --send it is o->first.
      Step& step = o->steps.empty() ? o->first : o->steps.back();
      if (option == optUnit || option == optLow || option == optHigh || option == optMarginal) {
        const std::string name = option->get_name();
        // Only the current step is searched, so a --send in between breaks the link: in "--measure
        // V=... --send b --low 4" the --low has no measure to belong to.
        if (step.measures.empty()) return UsageError(name + " belongs to a --measure before it");
        MeasureSpec& m = step.measures.back();
        double value = 0;
        if (option == optUnit) {
          m.unit = units[unitAt++];
        } else if (option == optMarginal) {
          double low = 0, high = 0;
          const std::string& band = marginals[marginalAt++];
          // Only the form is checked here. Whether the band is the right way round and inside the
          // limits is for LimitsMistake, called from CompileAll once all limits are known.
          if (!ParseBand(band, &low, &high)) return UsageError("--marginal: LOW:HIGH, two numbers, not '" + band + "'");
          m.marginalLow = low;
          m.marginalHigh = high;
        } else {
          const std::string& text = option == optLow ? lows[lowAt++] : highs[highAt++];
          if (!ReadLimit(text, &value)) return UsageError(name + ": a number, not '" + text + "'");
          (option == optLow ? m.low : m.high) = value;
        }
        continue;
      }
      if (option == optRetry) {
        const std::string& retry = retries[retryAt++];
        double every = 0, lasting = 0;
        // The documents before the first --send answer no request, so there is nothing that could
        // be sent again.
        if (o->steps.empty()) return UsageError("--retry belongs to a --send before it");
        // ParseBand serves here as a reader of two numbers with a colon between them: "200:5000"
        // means every 200 ms for up to 5000 ms. Both are held between 1 ms and one day, which also
        // keeps the casts below in range.
        if (!ParseBand(retry, &every, &lasting) || every < 1 || lasting < 1 || every > 86400000 || lasting > 86400000)
          return UsageError("--retry: EVERY:FOR in ms, two whole numbers from 1, not '" + retry + "'");
        o->steps.back().retryEveryMs = static_cast<long long>(every);
        o->steps.back().retryForMs = static_cast<long long>(lasting);
        continue;
      }
      if (option == optMeasure) {
        const std::string& measure = measures[measureAt++];
        // The first equals sign ends the name, so the expression may hold more of them:
        // "V=//out[@id='1']" gives the name V and the rest as the expression.
        const size_t equals = measure.find('=');
        const std::string name = measure.substr(0, equals == std::string::npos ? 0 : equals);
        if (name.empty() || equals == std::string::npos)
          return UsageError("--measure: NAME=EXPR, not '" + measure + "'");
        MeasureSpec m;
        m.name = name;
        m.expression = measure.substr(equals + 1);
        step.measures.push_back(std::move(m));
        continue;
      }
      if (option == optSend) {
        const std::string& file = sends[sendAt++];
        // The step is named after its file, without the folders. The -1 stands for no count of its
        // own, so the run's --expect applies, as LongestRunMs also reads it.
        o->steps.push_back(Step{PathFileName(file.c_str()), file, -1, {}, {}, {}});
      } else if (option == optCheck) {
        step.checks.push_back(checks[checkAt++]);
      } else if (option == optCapture) {
        const std::string& capture = captures[captureAt++];
        const size_t equals = capture.find('=');
        const std::string name = capture.substr(0, equals == std::string::npos ? 0 : equals);
        // Without an equals sign the name comes out empty and is refused here, so the line that
        // adds the capture can rely on equals being a real position.
        if (!ValidCaptureName(name))
          return UsageError("--capture: NAME=EXPR with a NAME of letters, digits and '_', not '" + capture + "'");
        step.captures.emplace_back(name, capture.substr(equals + 1));
      }
    }
    // Runs after the loop, when every measure has its limits and no more steps will be added;
    // CompileAll holds pointers to the steps.
    const int status = CompileAll(o);
    if (status >= 0) return status;
  }
  (void)optVar;
  (void)optWatch;
  // Reached with both empty only if neither the command line nor a scenario names an address. Each
  // unit's run then connects to its own ADDRESS and PORT.
  if (o->stationReading && connect.empty() && listen.empty()) {
    // A unit's own address and port, unless the run says where to connect.
    o->childArguments.push_back("--connect");
    o->childArguments.push_back("{{ADDRESS}}:{{PORT}}");
    // The station keeps the same template for itself. The unit names were erased from the
    // variables, so it stays unfilled, and the block below returns by way of LeftToUnits instead
    // of trying to parse it.
    connect = "{{ADDRESS}}:{{PORT}}";
  }
  // The TLS details go with TLS, from the command line or the scenario.
  for (const CLI::Option* option : {optProtocol, optKey, optCert, optCa, optVerifyLog})
    if (option->count() && !o->tls) return UsageError(option->get_name() + " requires --tls");
  (void)optTls;

  if (!connect.empty() || !listen.empty()) {
    // A reference, so that the filled text goes back into whichever of the two is in use and is
    // what gets parsed below.
    std::string& where = connect.empty() ? listen : connect;
    std::string filled, missing;
    if (!FillVariables(*o, where, &filled, &missing))
      return UsageError(std::string(connect.empty() ? "--listen" : "--connect") + " " + where + ": {{" + missing +
                        "}} has no value: give --var " + missing + "=VALUE");
    where = filled;
    // A unit's address or port: each unit's own run reads it.
    if (LeftToUnits(*o, where)) return -1;
  }
  if (!connect.empty()) {
    // Splits at the last colon. ParseIPv4 must then accept everything before it, so a second colon
    // in the text leads to an error and not to a wrong port.
    const size_t colon = connect.rfind(':');
    if (colon == std::string::npos) return UsageError("--connect: ADDR:PORT, not '" + connect + "'");
    if (!ParseIPv4(connect.substr(0, colon), &o->address))
      return UsageError("--connect: '" + connect.substr(0, colon) + "' is not an IPv4 address");
    if (!ParsePort(connect.substr(colon + 1), &o->port))
      return UsageError("--connect: a port of 1 to 65535, not '" + connect.substr(colon + 1) + "'");
    return -1;
  }
  if (!listen.empty()) {
    o->server = true;
    const size_t colon = listen.rfind(':');
    if (colon != std::string::npos) {
      uint32_t address = 0;
      if (!ParseIPv4(listen.substr(0, colon), &address))
        return UsageError("--listen: '" + listen.substr(0, colon) + "' is not an IPv4 address");
      if (address != 0)
        return UsageError("--listen: the server listens on every local address, as the window's does; "
                          "give PORT or 0.0.0.0:PORT");
    }
    const std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
    if (!ParsePort(port, &o->port)) return UsageError("--listen: a port of 1 to 65535, not '" + port + "'");
    return -1;
  }
  // Also the end for a scenario that supplies neither address, since LoadScenario leaves both
  // texts empty then.
  return UsageError("one of --connect, --listen or --discover is needed");
}
