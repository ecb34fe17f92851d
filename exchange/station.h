// station.h -- a station run: the same scenario against every unit on the line, each unit in a
// korrin-exchange process of its own, some at a time; one line per unit as it ends, a summary,
// one record and one JUnit suite per serial number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/variables.h"

// One unit on the line: where it is and who it says it is.
struct Unit {
  std::string address;
  std::string port;       // empty when the source does not say
  std::string sn, fr, version;
  Variables extra;        // further columns of a units table
  std::string name;       // SN, or ADDRESS:PORT without one; "-2" and on for a second SN
  std::string fileName;   // the name for its files: SN, or ADDRESS_PORT
};

// Reads a units table: a CSV file with a header line, "address" required, "port", "sn", "fr"
// and "version" known, other columns variables of their own. False with *why ("FILE:LINE:
// what").
bool ReadUnitsTable(const std::string& path, std::vector<Unit>* units, std::string* why);

struct StationOptions {
  std::string units;                  // "discover:PORT", or a units table
  bool watch = false;                 // keep listening; each unit when it first announces
  long long forMs = 3000;             // how long to listen (watch: without end unless given)
  bool forGiven = false;
  int jobs = 8;
  long long unitTimeoutMs = 0;        // a unit that runs longer is ended: an error
  std::string junitFile, recordDir, saveDir;
  bool quiet = false;
  std::vector<std::string> childArguments;  // each unit's run, less what the station sets
  // The results store and the report: each unit's result as its record gives it.
  std::string results;                // --results TARGET, or empty
  std::string stationName;            // --station NAME, or empty: the host's name
  std::string scenario, scenarioFile, commandLine;
  std::string htmlFile;
};

// The station run; returns the exit status.
int RunStation(const StationOptions& options);
