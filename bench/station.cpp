// station.cpp -- a station run of korrin-exchange against korrin-device --fleet, the units found
// by their announcements, against the loop an engineer writes by hand: the same single runs
// started by xargs -P, alternately. Also the station process's own peak memory (its units'
// processes are not counted) at two fleet sizes, and one unit that never answers.
//
// Run by hand: bench_station [UNITS [ROUNDS [JOBS]]] (1,000 units, 3 rounds, 32 at once). The
// scenario has 3 steps with checks, a capture and a measurement; units 7 and 8 answer with a
// supply out of its limits and the last unit never answers, so that the outcomes can be checked
// (it is tested last, so that its time-outs do not hide the others' time). The
// line gives the median of each way, their ratio, and the station's peak memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Fleet {
  bench::Child device;
  uint16_t port = 0;
  uint16_t announcePort = 0;
};

uint16_t FreeUdpPort() {
  // The system picks it; korrin-exchange binds it a moment later.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

Fleet StartFleet(int units, const fs::path& dir, bool mute = true) {
  Fleet f;
  f.announcePort = FreeUdpPort();
  std::vector<std::string> args{KORRIN_DEVICE, "--quiet", "--fleet", std::to_string(units),
                                "--listen",        "127.0.0.1:0",      "--reply",
                                (dir / "answer.xml").string(), "--fleet-reply", "7-8=" + (dir / "low.xml").string(),
                                "--fleet-mute",    mute ? std::to_string(units - 1) : std::string("none"), "--announce",
                                "127.0.0.1:" + std::to_string(f.announcePort), "--announce-every", "500",
                                "--fleet-csv",     (dir / "units.csv").string()};
  if (!mute) args.erase(std::find(args.begin(), args.end(), "--fleet-mute"), std::find(args.begin(), args.end(), "none") + 1);
  f.device = bench::Spawn(args, true);
  std::smatch m;
  for (int i = 0; i < units; ++i) {
    const std::string line = bench::ReadLine(f.device.out);
    if (i == 0 && std::regex_search(line, m, std::regex(":(\\d+)$"))) f.port = static_cast<uint16_t>(std::stoi(m[1]));
  }
  return f;
}

struct Result {
  double ms = -1;
  double medianPassedMs = 0;  // the median time of the units that passed, from their lines
  long maxRssKiB = 0;
  int passed = 0, failed = 0, missing = 0, error = 0, found = 0;
};

// The scenario: 3 steps with checks, a capture and a measurement, against the fleet's port.
void WriteScenario(const fs::path& dir, uint16_t port) {
  Write(dir / "line.yaml", "name: line\nconnect: \"{{ADDRESS}}:" + std::to_string(port) +
                               "\"\ntimeout: 1000\nsteps:\n"
                               "  - {name: identity, send: status.xml, checks: [\"/RESPONSE/SN = '{{SN}}'\"],"
                               " capture: {session: string(/RESPONSE/SESSION)}}\n"
                               "  - {name: power, send: power.xml, checks: [\"/RESPONSE/STATE = 'ready'\"],"
                               " measure: [{name: supply, value: /RESPONSE/SUPPLY, unit: V, low: 4.75, high: 5.25}]}\n"
                               "  - {name: status, send: status.xml, checks: [\"/RESPONSE/STATE = 'ready'\"]}\n");
}

// The station: every unit that announced in --for, tested 32 at once.
Result Station(const fs::path& dir, const Fleet& fleet, int jobs, long forMs, bool junit = false) {
  const auto start = Clock::now();
  const std::string report = (dir / "station.xml").string();
  std::vector<std::string> args{KORRIN_EXCHANGE, "--units", "discover:" + std::to_string(fleet.announcePort), "--for",
                                std::to_string(forMs), "--scenario", (dir / "line.yaml").string(), "--jobs",
                                std::to_string(jobs)};
  // With the report, each unit's time comes from its suite; the timed rounds run as the loop does.
  if (junit) args.insert(args.end(), {"--junit", report});
  fs::remove(report);
  bench::Child s = bench::Spawn(args, true);
  const std::string out = bench::ReadAll(s.out);
  Result r;
  bench::Wait(s.pid, &r.maxRssKiB);
  close(s.out);
  // The listening time is the same for both ways of finding units: it is not counted.
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - static_cast<double>(forMs);
  // Each unit's time as its own run measured it, from its suite in the report.
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  std::vector<double> times;
  const std::regex suite("<testsuite name=\"[^\"]*\" tests=\"\\d+\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), suite); it != std::sregex_iterator(); ++it)
    times.push_back(std::stod((*it)[1]) * 1000);
  r.medianPassedMs = Median(times);
  std::smatch m;
  if (std::regex_search(out, m, std::regex("station units (\\d+) passed (\\d+) failed (\\d+) missing (\\d+) error (\\d+)"))) {
    r.found = std::stoi(m[1]);
    r.passed = std::stoi(m[2]);
    r.failed = std::stoi(m[3]);
    r.missing = std::stoi(m[4]);
    r.error = std::stoi(m[5]);
  }
  return r;
}

// The loop by hand: one korrin-exchange per line of the units table, xargs -P JOBS.
Result Loop(const fs::path& dir, int jobs) {
  std::ifstream table(dir / "units.csv");
  std::string line;
  std::getline(table, line);  // the header
  std::ostringstream args;
  while (std::getline(table, line)) {
    std::stringstream cells(line);
    std::string address, port, sn;
    std::getline(cells, address, ',');
    std::getline(cells, port, ',');
    std::getline(cells, sn, ',');
    args << "--var ADDRESS=" << address << " --var SN=" << sn << "\n";
  }
  Write(dir / "loop.txt", args.str());
  const std::string command = "xargs -P " + std::to_string(jobs) + " -L 1 " + KORRIN_EXCHANGE + " --scenario " +
                              (dir / "line.yaml").string() + " --quiet < " + (dir / "loop.txt").string() +
                              " > /dev/null 2>&1; true";
  const auto start = Clock::now();
  bench::Child c = bench::Spawn({"/bin/sh", "-c", command}, false);
  bench::Wait(c.pid);
  Result r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int units = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int jobs = argc > 3 ? std::atoi(argv[3]) : 32;
  const fs::path dir = fs::temp_directory_path() / ("bench-station-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Write(dir / "answer.xml", "<?xml version=\"1.0\"?><RESPONSE><SN>{{SN}}</SN><STATE>ready</STATE>"
                            "<SESSION>s{{N}}</SESSION><SUPPLY>5.02</SUPPLY></RESPONSE>");
  Write(dir / "low.xml", "<?xml version=\"1.0\"?><RESPONSE><SN>{{SN}}</SN><STATE>ready</STATE>"
                         "<SESSION>s{{N}}</SESSION><SUPPLY>4.61</SUPPLY></RESPONSE>");
  Write(dir / "status.xml", "<?xml version=\"1.0\"?><REQUEST><TD/><CMD>STATUS</CMD></REQUEST>");
  Write(dir / "power.xml", "<?xml version=\"1.0\"?><REQUEST><TD/><CMD>POWER</CMD><S>{{session}}</S></REQUEST>");
  Fleet fleet = StartFleet(units, dir);
  if (fleet.port == 0) {
    std::fprintf(stderr, "station: korrin-device did not start\n");
    return 1;
  }
  WriteScenario(dir, fleet.port);
  std::vector<double> station, loop;
  Result last;
  bool outcomesRight = true;
  for (int round = 0; round < rounds; ++round) {
    last = Station(dir, fleet, jobs, 2000);
    station.push_back(last.ms);
    outcomesRight = outcomesRight && last.found == units && last.failed == (units > 8 ? 2 : 0) &&
                    last.missing == 1 && last.error == 0;
    loop.push_back(Loop(dir, jobs).ms);
    std::fprintf(stderr, "round %d: station %.0f ms (found %d, passed %d failed %d missing %d error %d), loop %.0f ms\n",
                 round + 1, station.back(), last.found, last.passed, last.failed, last.missing, last.error, loop.back());
  }
  // The units' own times with the unit that never answers, and without it: the same.
  WriteScenario(dir, fleet.port);
  const Result with = Station(dir, fleet, jobs, 2000, true);
  kill(fleet.device.pid, SIGTERM);
  bench::Wait(fleet.device.pid);
  Fleet allAnswer = StartFleet(units, dir, false);
  WriteScenario(dir, allAnswer.port);
  const Result without = Station(dir, allAnswer, jobs, 2000, true);
  std::fprintf(stderr, "without the unit that never answers: station %.0f ms (found %d, passed %d failed %d missing %d error %d)\n",
               without.ms, without.found, without.passed, without.failed, without.missing, without.error);
  kill(allAnswer.device.pid, SIGTERM);
  bench::Wait(allAnswer.device.pid);
  // The station's own memory with a tenth of the units, to show that it does not grow with them.
  Fleet small = StartFleet(std::max(1, units / 10), dir);
  WriteScenario(dir, small.port);
  const Result few = Station(dir, small, jobs, 2000);
  kill(small.device.pid, SIGTERM);
  bench::Wait(small.device.pid);
  fs::remove_all(dir);
  const double s = Median(station), l = Median(loop);
  std::printf("station: %d units, %d at once: station %.0f ms, xargs loop %.0f ms, ratio %.2f; outcomes %s; "
              "station peak memory %.1f MB, %.1f MB with --junit (%.1f MB with %d units); a unit's median time %.1f ms with a unit "
              "that never answers, %.1f ms without\n",
              units, jobs, s, l, l > 0 ? s / l : 0, outcomesRight ? "right" : "WRONG",
              static_cast<double>(last.maxRssKiB) / 1024, static_cast<double>(with.maxRssKiB) / 1024,
              static_cast<double>(few.maxRssKiB) / 1024,
              std::max(1, units / 10), with.medianPassedMs, without.medianPassedMs);
  return outcomesRight ? 0 : 1;
}
