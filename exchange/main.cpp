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

// Where a postgresql:// URI starts in an argument ("--results=URI", or the argument after
// --results); npos without one.
size_t UriIn(const std::string& argument) {
  const size_t at = argument.find("postgresql://");
  return at != std::string::npos ? at : argument.find("postgres://");
}

// The command line as the record and the store keep it: a password is left out.
std::string CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string a = i == 0 ? std::string("korrin-exchange") : arguments[i];
    const size_t uri = UriIn(a);
    if (uri != std::string::npos) a = a.substr(0, uri) + Store::Shown(a.substr(uri));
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
    const size_t uri = UriIn(argv[i]);
    if (uri == std::string::npos) continue;
    for (const auto& [from, length] : Store::SecretParts(argv[i] + uri)) std::memset(argv[i] + uri + from, 'x', length);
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
