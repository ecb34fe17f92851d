// scenario.cpp -- scenario files: a run's connection, steps, checks, captures and outputs in
// YAML, read with yaml-cpp, with every mistake named by its file and line.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <set>
#include <string>

#include "exchange/checks.h"
#include "exchange/exchange.h"
#include "exchange/measure.h"
#include "exchange/variables.h"

namespace {

// Turns a YAML scenario into the Options of a run, with the connect and listen texts handed back
// beside them. LoadScenario reads the whole file into memory, parses it and lets a Reader walk the
// tree once; where a key has a matching command line option and that was given, the option's value
// stands. The helpers throw a ScenarioError at the first mistake, which LoadScenario turns into a
// usage error, so the Options may be partly filled when loading fails. Variables must be read
// before the first documents and the steps, whose expressions are filled from them.
const char* const kProtocols[] = {"SSL23", "SSL3", "TLS1", "TLS11", "TLS12", "DTLS1"};

// A mistake in the file, at a line (counted from 1).
struct ScenarioError {
  int line;
  std::string what;
};

class Reader {
 public:
  // Keeps only a reference to given, so the function must outlive the Reader. The path serves for
  // the folder and the stem; the file itself is not opened here.
  Reader(const std::string& path, const std::function<bool(const char*)>& given) : given_(given) {
    const std::filesystem::path p = PathOf(path);
    folder_ = p.parent_path();
    stem_ = Utf8Of(p.stem());
  }

  // Looks keys up through const nodes, so asking for an absent key yields an undefined node and
  // adds nothing to the tree. A key written without a value is defined but null, and counts as
  // present: 'vars:' alone fails as not being a map.
  void Read(const YAML::Node& root, Options* o, std::string* connect, std::string* listen) {
    if (!root.IsMap()) Fail(root, "a scenario is a map of keys (connect, steps, ...)");
    // A key read below must also stand in this list, or Known refuses the file before the key is
    // reached.
    static const std::set<std::string> kKeys{"name",     "connect", "listen", "tls",    "schema",
                                             "timeout",  "first",   "expect", "repeat", "interval",
                                             "save",     "record",  "junit",  "steps",  "vars"};
    Known(root, kKeys);
    o_ = o;
    // The variables first: the command line's win, and a unit's own names are the unit's.
    if (const YAML::Node vars = root["vars"]) {
      if (!vars.IsMap()) Fail(vars, "'vars' must be a map of NAME: value");
      for (auto it = vars.begin(); it != vars.end(); ++it) {
        const std::string name = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (!IsVariableName(name)) Fail(it->first, "a variable's name is letters, digits and '_', not '" + name + "'");
        const std::string value = Text(it->second, "vars");
        bool unitsOwn = false;
        for (const char* own : kUnitVariables) unitsOwn = unitsOwn || (o->stationReading && name == own);
        // emplace leaves an existing entry alone, which is how a value already set from the
        // command line survives.
        if (!unitsOwn) o->vars.emplace(name, value);
      }
    }
    o->suiteName = root["name"] ? Text(root["name"], "name") : stem_;
    // Refused even when the command line names the connection and neither key would be used.
    if (root["connect"] && root["listen"]) Fail(root["listen"], "give 'connect' or 'listen', not both");
    // Either option sets aside both keys, so --listen with a file that says 'connect' does not end
    // up with both.
    if (!given_("--connect") && !given_("--listen")) {
      if (root["connect"]) *connect = Text(root["connect"], "connect");
      if (root["listen"]) *listen = Text(root["listen"], "listen");
    }
    if (const YAML::Node tls = root["tls"]) ReadTls(tls, o);
    if (root["schema"] && !given_("--schema")) o->schemaFile = Path(root["schema"], "schema");
    // The range is checked only when the file's value is used: with --timeout given, a bad
    // 'timeout' here goes unnoticed. The same holds for the keys below that have an option.
    if (root["timeout"] && !given_("--timeout")) o->timeoutMs = Number(root["timeout"], "timeout", 1, 86400000);
    if (root["expect"] && !given_("--expect")) o->expect = Number(root["expect"], "expect", 0, 1000000000);
    if (root["repeat"] && !given_("--repeat")) o->repeat = Number(root["repeat"], "repeat", 1, 1000000000);
    if (root["interval"] && !given_("--interval")) o->intervalMs = Number(root["interval"], "interval", 0, 86400000);
    if (root["save"] && !given_("--save")) o->saveDir = Path(root["save"], "save");
    if (root["record"] && !given_("--record")) o->recordFile = Path(root["record"], "record");
    if (root["junit"] && !given_("--junit")) o->junitFile = Path(root["junit"], "junit");
    if (const YAML::Node first = root["first"]) {
      // A number of documents, or a map like a step's without 'send'.
      const long long given = o->first.expect;
      if (first.IsMap()) {
        Known(first, {"expect", "checks", "capture", "measure"});
        o->first.expect = first["expect"] ? Number(first["expect"], "expect", 0, 1000000000) : 1;
        ReadAsks(first, &o->first);
      } else {
        o->first.expect = Number(first, "first", 0, 1000000000);
      }
      if (given_("--first")) o->first.expect = given;
    }
    const YAML::Node steps = root["steps"];
    if (!steps) Fail(root, "no 'steps': a list of steps, each with 'send'");
    if (!steps.IsSequence()) Fail(steps, "'steps' must be a list of steps, each with 'send'");
    // Steps are numbered from 1 in messages. An empty list passes and adds no step.
    for (size_t i = 0; i < steps.size(); ++i) o->steps.push_back(ReadStep(steps[i], i + 1));
  }

 private:
  [[noreturn]] static void Fail(const YAML::Node& node, const std::string& what) {
    // yaml-cpp counts lines from 0, so a node on the file's third line has mark 2 and is reported
    // as 3.
    throw ScenarioError{node.Mark().line + 1, what};
  }

  // Every key of the map is one of these.
  static void Known(const YAML::Node& map, const std::set<std::string>& keys) {
    for (auto it = map.begin(); it != map.end(); ++it) {
      // A key that is itself a list or map becomes the empty name, which is in none of the sets
      // and so is refused too. The caller must already have made sure that the node is a map.
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
      if (!keys.count(key)) {
        std::string list;
        for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
        Fail(it->first, "unknown key '" + key + "' (known here: " + list + ")");
      }
    }
  }

  // Returns the scalar as written, whatever it looks like: name: 12 gives the text "12". A null, a
  // list or a map is refused, but an empty quoted text passes.
  static std::string Text(const YAML::Node& node, const char* key) {
    if (!node.IsScalar()) Fail(node, std::string("'") + key + "' must be a text");
    return node.Scalar();
  }

  static long long Number(const YAML::Node& node, const char* key, long long min, long long max) {
    long long n = 0;
    // decode must use up the whole scalar, so "1.5" and "5s" fail rather than being cut to 1 and
    // 5. Both bounds are allowed values.
    if (!node.IsScalar() || !YAML::convert<long long>::decode(node, n) || n < min || n > max)
      Fail(node, std::string("'") + key + "' must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max));
    return n;
  }

  static bool Flag(const YAML::Node& node, const char* key) {
    bool b = false;
    // yaml-cpp also takes yes/no and on/off as booleans.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, b)) Fail(node, std::string("'") + key + "' must be true or false");
    return b;
  }

  // A path, taken from the scenario's folder unless it is absolute.
  std::string Path(const YAML::Node& node, const char* key) const {
    const std::string text = Text(node, key);
    if (text.empty()) Fail(node, std::string("'") + key + "' must name a file");
    const std::filesystem::path p = PathOf(text);
    // For a scenario at runs/a.yaml, 'out' becomes out inside runs. A scenario named without a
    // folder leaves the text as it is, relative to the working directory. Nothing here looks
    // whether the path exists.
    return p.is_absolute() || folder_.empty() ? text : Utf8Of(folder_ / p);
  }

  void ReadTls(const YAML::Node& tls, Options* o) const {
    if (!tls.IsMap()) Fail(tls, "'tls' must be a map: protocol, ca, key, cert, verify_log");
    Known(tls, {"protocol", "ca", "key", "cert", "verify_log"});
    // The map's presence alone turns TLS on, even when it is empty or each of its values is
    // overridden by an option.
    o->tls = true;
    if (tls["protocol"] && !given_("--protocol")) {
      const std::string protocol = Text(tls["protocol"], "protocol");
      bool known = false;
      // The match is exact, case included, as is the later one in Session::SelectProtocol against
      // the window's list. The message below repeats the names by hand and must change with
      // kProtocols.
      for (const char* p : kProtocols) known = known || protocol == p;
      if (!known) Fail(tls["protocol"], "'protocol' must be one of SSL23, SSL3, TLS1, TLS11, TLS12, DTLS1");
      o->protocol = protocol;
    }
    if (tls["ca"] && !given_("--ca")) o->ca = Path(tls["ca"], "ca");
    if (tls["key"] && !given_("--key")) o->key = Path(tls["key"], "key");
    if (tls["cert"] && !given_("--cert")) o->cert = Path(tls["cert"], "cert");
    if (tls["verify_log"] && !given_("--verify-log")) o->verifyLog = Flag(tls["verify_log"], "verify_log");
  }

  // The checks, captures and measures of a step (or of the first documents), each filled with
  // the variables and compiled here so that a mistake is named with its line.
  void ReadAsks(const YAML::Node& node, Step* step) const {
    if (const YAML::Node checks = node["checks"]) {
      // A single expression may stand without a list around it.
      if (checks.IsScalar()) {
        step->checks.push_back(Compiled(checks, "check"));
      } else if (checks.IsSequence()) {
        for (const YAML::Node& check : checks) step->checks.push_back(Compiled(check, "check"));
      } else {
        Fail(checks, "'checks' must be a list of XPath expressions");
      }
    }
    if (const YAML::Node capture = node["capture"]) {
      if (!capture.IsMap()) Fail(capture, "'capture' must be a map of NAME: XPath expression");
      for (auto it = capture.begin(); it != capture.end(); ++it) {
        const std::string name = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (!ValidCaptureName(name)) Fail(it->first, "a capture's name is letters, digits and '_', not '" + name + "'");
        // Works because Read has by now merged the command line's and the file's variables into
        // one map.
        if (o_->vars.count(name)) Fail(it->first, "capture " + name + ": a variable has that name (--var or vars:)");
        step->captures.emplace_back(name, Compiled(it->second, "capture"));
      }
    }
    if (const YAML::Node measures = node["measure"]) {
      if (!measures.IsSequence()) Fail(measures, "'measure' must be a list of measurements, each with name and value");
      for (const YAML::Node& m : measures) step->measures.push_back(ReadMeasure(m));
    }
  }

  MeasureSpec ReadMeasure(const YAML::Node& node) const {
    if (!node.IsMap()) Fail(node, "a measurement is a map: name, value, unit, low, high, marginal");
    Known(node, {"name", "value", "unit", "low", "high", "marginal"});
    if (!node["name"]) Fail(node, "a measurement needs a 'name'");
    if (!node["value"]) Fail(node, "a measurement needs a 'value': an XPath expression");
    MeasureSpec m;
    m.name = Text(node["name"], "name");
    m.expression = Compiled(node["value"], "value");
    if (node["unit"]) m.unit = Text(node["unit"], "unit");
    if (node["low"]) m.low = Real(node["low"], "low");
    if (node["high"]) m.high = Real(node["high"], "high");
    if (const YAML::Node band = node["marginal"]) {
      if (!band.IsSequence() || band.size() != 2) Fail(band, "'marginal' must be a list of two numbers: [low, high]");
      m.marginalLow = Real(band[0], "marginal");
      m.marginalHigh = Real(band[1], "marginal");
    }
    // Called once all limits are in, so that they can be judged together; limits the file leaves
    // out keep MeasureSpec's defaults. The mistake is reported at the measurement's own line, not
    // at one limit.
    const std::string mistake = LimitsMistake(m);
    if (!mistake.empty()) Fail(node, "measurement " + m.name + ": " + mistake);
    return m;
  }

  static double Real(const YAML::Node& node, const char* key) {
    double d = 0;
    // YAML can write infinity and not-a-number (.inf, .nan), which decode accepts; isfinite turns
    // them away.
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, d) || !std::isfinite(d))
      Fail(node, std::string("'") + key + "' must be a number");
    return d;
  }

  // Returns the filled text, not a compiled expression. With LIMIT set to 5, "count(//Item) <
  // {{LIMIT}}" comes back as "count(//Item) < 5".
  std::string Compiled(const YAML::Node& node, const char* what) const {
    const std::string text = Text(node, what);
    std::string filled, missing;
    if (!FillVariables(*o_, text, &filled, &missing))
      Fail(node, std::string(what) + " '" + text + "': {{" + missing + "}} has no value: give it in vars: or --var " +
                     missing + "=VALUE");
    XPathExpression e;
    std::string why;
    // Filling comes first because the braces are not XPath. The compiled object is only a trial
    // and is dropped on return; text for which LeftToUnits answers true is not tried here at all.
    if (!LeftToUnits(*o_, filled) && !e.Compile(filled, &why))
      Fail(node, std::string(what) + " '" + filled + "': not a valid XPath expression (" + why + ")");
    return filled;
  }

  Step ReadStep(const YAML::Node& node, size_t number) const {
    if (!node.IsMap()) Fail(node, "step " + std::to_string(number) + " must be a map with 'send'");
    Known(node, {"name", "send", "expect", "checks", "capture", "measure", "retry"});
    if (!node["send"]) Fail(node, "step " + std::to_string(number) + " has no 'send'");
    Step step;
    step.file = Path(node["send"], "send");
    // Without a 'name' the step is called after its file: requests/start.xml gives start.xml. The
    // std::string copies the result while the temporary from Text is still alive.
    step.name = node["name"] ? Text(node["name"], "name") : std::string(PathFileName(Text(node["send"], "send").c_str()));
    if (node["expect"]) step.expect = Number(node["expect"], "expect", 0, 1000000000);
    if (const YAML::Node retry = node["retry"]) {
      if (!retry.IsMap()) Fail(retry, "'retry' must be a map: every, for (both in ms)");
      Known(retry, {"every", "for"});
      // Neither time has a default here, so half a 'retry' is refused; the lower bound of 1 also
      // keeps a zero interval out.
      if (!retry["every"] || !retry["for"]) Fail(retry, "'retry' needs both 'every' and 'for'");
      step.retryEveryMs = Number(retry["every"], "every", 1, 86400000);
      step.retryForMs = Number(retry["for"], "for", 1, 86400000);
    }
    ReadAsks(node, &step);
    return step;
  }

  const std::function<bool(const char*)>& given_;
  // Null until Read sets it; ReadAsks and Compiled use it without a check, so they may run only
  // after that.
  Options* o_ = nullptr;
  std::filesystem::path folder_;
  // The suite's name when the file gives none: runs/nightly.yaml yields nightly.
  std::string stem_;
};

}  // namespace

// Returns -1 when the scenario was loaded, otherwise what UsageError returned.
int LoadScenario(const std::string& path, Options* o, std::string* connect, std::string* listen,
                 const std::function<bool(const char* option)>& given) {
  int error = 0;
  const FileHandle file = OpenRegularForReading(path, &error);
  uint64_t size = 0;
  std::string text;
  // A scenario is a small text; a larger file is no scenario.
  constexpr uint64_t kLargestScenario = 16 * 1024 * 1024;
  // Each test guards the next: no size is asked of a file that did not open, and the size is
  // bounded before memory is taken for it. Exactly 16 MiB still passes.
  bool read = file != kNoFile && FileSize(file, &size) && size <= kLargestScenario;
  if (read) {
    text.resize(static_cast<size_t>(size));
    read = FileReadExactly(file, text.data(), text.size(), &error);
  }
  // Closed before either outcome is handled, so no return below leaves the file open.
  if (file != kNoFile) FileClose(file);
  if (!read) {
    return UsageError("--scenario " + path + ": cannot read it" +
                      (size > kLargestScenario ? std::string(" (larger than 16 MiB)") : " (error " + std::to_string(error) + ")"));
  }
  try {
    Reader(path, given).Read(YAML::Load(text), o, connect, listen);
  } catch (const YAML::Exception& e) {
    // Uses msg rather than what(), since yaml-cpp's what() carries a position of its own and the
    // line would appear twice.
    return UsageError(path + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg);
  } catch (const ScenarioError& e) {
    return UsageError(path + ":" + std::to_string(e.line) + ": " + e.what);
  }
  return -1;
}
