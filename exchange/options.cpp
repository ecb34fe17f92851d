// options.cpp -- korrin-exchange's command line on CLI11: the options, their checks, the help
// text with every exit status.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "exchange/checks.h"
#include "exchange/exchange.h"
#include "korrin_version.h"

namespace {

// CLI11's help without its own usage line: the description opens with ours.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override { return std::string(); }
};

const char kUsage[] =
    "usage: korrin-exchange (--connect ADDR:PORT | --listen [ADDR:]PORT) [options]\n"
    "       korrin-exchange --scenario FILE [options]\n"
    "       korrin-exchange --discover PORT --for MS [--json]\n";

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
    "  missing: step \"NAME\": N of M answers did not arrive within MS ms\n"
    "The summary then gains: checks N failed M.\n"
    "--discover prints one line per device, newest first: IP, FR, SN and VERSION separated\n"
    "by tabs; with --json a JSON array of objects with the keys ip, fr, sn and version.\n"
    "\n"
    "Exit status:\n"
    "  0    every expected document arrived\n"
    "  1    one or more expected documents were missing at their time-out\n"
    "  2    the set-up failed: connect, bind, TLS handshake or verification, a credential file,\n"
    "       the --schema, or the --save folder, the --record or the --junit file could not be\n"
    "       made or written\n"
    "  3    a request file was refused (missing, unreadable, too large or not XML), or it\n"
    "       uses a {{NAME}} that no step has captured\n"
    "  4    every expected document arrived, but a check or the schema failed on one\n"
    "  64   wrong usage\n"
    "  130  interrupted (Ctrl+C, SIGTERM, the console closing); the connection is shut down\n"
    "       and the record is complete\n";

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(text);
  if (n < 1 || n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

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
    if (end == at || end - at > 3) return false;
    const unsigned value = static_cast<unsigned>(std::stoul(text.substr(at, end - at)));
    if (value > 255) return false;
    a = (a << 8) | value;
    if (field < 3) {
      if (end >= text.size() || text[end] != '.') return false;
      ++end;
    } else if (end != text.size()) {
      return false;
    }
    at = end;
  }
  *address = a;
  return true;
}

bool ValidCaptureName(const std::string& name) {
  return !name.empty() &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

bool Options::TestRun() const {
  if (!schemaFile.empty() || !junitFile.empty() || !scenarioFile.empty() || !first.checks.empty() ||
      !first.captures.empty())
    return true;
  for (const Step& step : steps)
    if (!step.checks.empty() || !step.captures.empty()) return true;
  return false;
}

namespace {

// Compiles every check and capture of the command line; a usage error names the first that
// does not compile.
int CompileAll(const Options& o) {
  std::vector<const Step*> all{&o.first};
  for (const Step& step : o.steps) all.push_back(&step);
  for (const Step* step : all) {
    std::string why;
    for (const std::string& check : step->checks) {
      XPathExpression e;
      if (!e.Compile(check, &why)) return UsageError("--check '" + check + "': not a valid XPath expression (" + why + ")");
    }
    for (const auto& [name, expression] : step->captures) {
      XPathExpression e;
      if (!e.Compile(expression, &why))
        return UsageError("--capture " + name + "='" + expression + "': not a valid XPath expression (" + why + ")");
    }
  }
  return -1;
}

}  // namespace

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

  std::string connect, listen, discover;
  std::vector<std::string> sends, checks, captures;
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
  auto* optDiscover = app.add_option("--discover", discover, "List the devices that announce themselves on PORT")
                          ->type_name("PORT");
  auto* optFor = app.add_option("--for", o->forMs, "How long --discover listens")
                     ->type_name("MS")->check(CLI::Range(0LL, 86400000LL))->needs(optDiscover);
  app.add_flag("--json", o->json, "Print the devices as a JSON array")->needs(optDiscover);
  optDiscover->needs(optFor);
  optConnect->excludes(optListen)->excludes(optDiscover);
  optListen->excludes(optDiscover);
  optScenario->excludes(optDiscover)->excludes(optSend)->excludes(optCheck)->excludes(optCapture);
  try {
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

  if (optDiscover->count()) {
    o->discover = true;
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() && name != "--discover" && name != "--for" && name != "--json" && name != "--trace")
        return UsageError(name + " does not go with --discover");
    }
    if (!ParsePort(discover, &o->discoverPort)) return UsageError("--discover: a port of 1 to 65535, not '" + discover + "'");
    return -1;
  }

  ChecksStartup();
  if (optScenario->count()) {
    const int status = LoadScenario(o->scenarioFile, o, &connect, &listen, [&app](const char* name) {
      const CLI::Option* option = app.get_option_no_throw(name);
      return option && option->count() > 0;
    });
    if (status >= 0) return status;
  } else {
    // The steps in the order given: a --check or --capture belongs to the --send before it, or
    // before any, to the documents the device sends first.
    size_t sendAt = 0, checkAt = 0, captureAt = 0;
    for (const CLI::Option* option : app.parse_order()) {
      Step& step = o->steps.empty() ? o->first : o->steps.back();
      if (option == optSend) {
        const std::string& file = sends[sendAt++];
        o->steps.push_back(Step{PathFileName(file.c_str()), file, -1, {}, {}});
      } else if (option == optCheck) {
        step.checks.push_back(checks[checkAt++]);
      } else if (option == optCapture) {
        const std::string& capture = captures[captureAt++];
        const size_t equals = capture.find('=');
        const std::string name = capture.substr(0, equals == std::string::npos ? 0 : equals);
        if (!ValidCaptureName(name))
          return UsageError("--capture: NAME=EXPR with a NAME of letters, digits and '_', not '" + capture + "'");
        step.captures.emplace_back(name, capture.substr(equals + 1));
      }
    }
    const int status = CompileAll(*o);
    if (status >= 0) return status;
  }
  // The TLS details go with TLS, from the command line or the scenario.
  for (const CLI::Option* option : {optProtocol, optKey, optCert, optCa, optVerifyLog})
    if (option->count() && !o->tls) return UsageError(option->get_name() + " requires --tls");
  (void)optTls;

  if (!connect.empty()) {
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
  return UsageError("one of --connect, --listen or --discover is needed");
}
