// main.cpp -- korrin-exchange: the console's exchanges with a device, unattended, for scripts and
// CI. The same core as the window; a window layer without a display.
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/station.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
  // Paths on the command line are UTF-8 throughout, on Windows too.
  std::vector<std::string> arguments = ProgramArguments(argc, argv);
  std::vector<char*> pointers = ArgumentPointers(arguments);
  Options options;
  const int status = ParseOptions(static_cast<int>(arguments.size()), pointers.data(), &options);
  if (status >= 0) return status;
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
    return RunStation(station);
  }
  return options.discover ? RunDiscovery(options) : RunExchange(options);
}
