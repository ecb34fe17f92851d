// main.cpp -- korrin-exchange: the console's exchanges with a device, unattended, for scripts and
// CI. The same core as the window; a window layer without a display.
#include <string>
#include <vector>

#include <cstring>
#include <filesystem>

#include "exchange/exchange.h"
#include "exchange/results_command.h"
#include "exchange/station.h"
#include "exchange/store.h"
#include "platform/arguments.h"

namespace {

// A connection URI's password, where one is written into an argument ("--results=URI" or the
// argument after --results): its first character and its length. False without one. A URI with
// a password in two places gives the first; the caller asks again.
bool PasswordIn(const std::string& argument, size_t* from, size_t* length) {
  size_t at = argument.find("postgresql://");
  if (at == std::string::npos) at = argument.find("postgres://");
  if (at == std::string::npos) return false;
  const std::string uri = argument.substr(at);
  const std::string shown = Store::Shown(uri);
  if (shown.size() == uri.size()) return false;
  size_t same = 0;
  while (same < shown.size() && shown[same] == uri[same]) ++same;
  // What Shown left out is one run of characters from there, unless there were two.
  size_t cut = uri.size() - shown.size();
  if (uri.compare(same + cut, std::string::npos, shown, same, std::string::npos) != 0) {
    cut = 1;
    while (same + cut < uri.size() && uri[same + cut] != '@' && uri[same + cut] != '&') ++cut;
  }
  *from = at + same;
  *length = cut;
  return true;
}

// The command line as the record and the store keep it: a password is left out.
std::string CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string a = i == 0 ? std::string("korrin-exchange") : arguments[i];
    size_t from = 0, length = 0;
    while (PasswordIn(a, &from, &length)) a = a.substr(0, from) + a.substr(from + length);
    // Quoted as a POSIX shell reads it back: 'it'\''s'.
    const bool quote = a.empty() || a.find_first_of(" \t\n\"'\\$`*?[]{}()<>|&;#~") != std::string::npos;
    if (!line.empty()) line += ' ';
    if (!quote) {
      line += a;
      continue;
    }
    line += '\'';
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Paths on the command line are UTF-8 throughout, on Windows too.
  std::vector<std::string> arguments = ProgramArguments(argc, argv);
  // A password given on the command line is blanked in the program's own arguments at once, so
  // that the process list shows it no longer (nor does a child in the instant before its exec).
  for (int i = 1; i < argc; ++i) {
    // Each password in turn, found in a copy that loses each one as it is found.
    std::string rest = argv[i];
    size_t from = 0, length = 0, removed = 0;
    while (PasswordIn(rest, &from, &length)) {
      std::memset(argv[i] + from + removed, 'x', length);
      rest = rest.substr(0, from) + rest.substr(from + length);
      removed += length;
    }
  }
  std::vector<char*> pointers = ArgumentPointers(arguments);
  Options options;
  const int status = ParseOptions(static_cast<int>(arguments.size()), pointers.data(), &options);
  if (status >= 0) return status;
  options.commandLine = CommandLine(arguments);
  if (!options.reportFile.empty())
    return RunStoreReport(options.results, options.reportFile, options.since, options.until, options.reportScenario);
  if (!options.imports.empty()) return RunImport(options.results, options.imports);
  if (options.historyGiven) return RunHistory(options.results, options.history, options.json);
  if (!options.results.empty() && options.recordFile.empty() && options.units.empty()) {
    // The record is what a store that could not be reached is caught up from.
    std::error_code ec;
    options.recordFile = Utf8Of(std::filesystem::temp_directory_path(ec) / PathOf("korrin-record-" + UniqueToken() + ".jsonl"));
    options.recordTemporary = true;
  }
  if (!options.units.empty()) {
    StationOptions station;
    station.units = options.units;
    station.watch = options.watch;
    station.forMs = options.forMs;
    station.forGiven = options.forGiven;
    station.jobs = options.jobs;
    // By default a unit may take as long as its run can by the run's own time-outs, and 10 s.
    station.unitTimeoutMs = options.unitTimeoutMs > 0 ? options.unitTimeoutMs : LongestRunMs(options) + 10000;
    station.junitFile = options.junitFile;
    station.recordDir = options.recordFile;
    station.saveDir = options.saveDir;
    station.quiet = options.quiet;
    station.childArguments = options.childArguments;
    station.results = options.results;
    station.stationName = options.station;
    station.scenario = options.suiteName;
    station.scenarioFile = options.scenarioFile;
    station.commandLine = options.commandLine;
    station.htmlFile = options.htmlFile;
    return RunStation(station);
  }
  return options.discover ? RunDiscovery(options) : RunExchange(options);
}
