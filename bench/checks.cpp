// checks.cpp -- what checking answers costs korrin-exchange: 10,000 request/answer pairs with three
// checks and a capture each (every second request puts in the value the answer before gave) and
// a JUnit report, against the same pairs without them, run alternately in the same minutes, in
// time and in korrin-exchange's processor time; and the peak resident memory of a run of
// 1,000,000 pairs with --junit and --record against one of 10,000.
//
// Run by hand: bench_checks [PAIRS [ROUNDS [LONG_PAIRS]]] (10000, 3, 1000000). The reports and
// records of the memory runs go to a temporary folder, removed at the end.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RESPONSE><STATUS>0</STATUS><SESSION>4711</SESSION>"
    "<FORMS><FORM ID=\"F1\">invoice</FORM><FORM ID=\"F2\">receipt</FORM></FORMS></RESPONSE>";
const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n  <TD/>\n  <SESSION>{{session}}</SESSION>\n"
    "  <CMD>STATUS</CMD>\n</REQUEST>\n";
const char kPlainRequest[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n  <TD/>\n  <SESSION>4711</SESSION>\n"
                             "  <CMD>STATUS</CMD>\n</REQUEST>\n";

std::string Write(const std::filesystem::path& folder, const char* name, const char* text) {
  const std::string path = (folder / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// One run of korrin-exchange; its time in milliseconds (below 0 when it failed), its peak memory
// and its processor time.
double Run(const std::vector<std::string>& args, int expected, long* rssKiB = nullptr, double* cpuMs = nullptr) {
  const auto start = Clock::now();
  bench::Child exchange = bench::Spawn(args, true);
  const std::string out = bench::ReadAll(exchange.out);
  const int status = bench::Wait(exchange.pid, rssKiB, cpuMs);
  close(exchange.out);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (status != expected) {
    std::fprintf(stderr, "checks: the run ended with %d: %s", status, out.c_str());
    return -1;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const long longPairs = argc > 3 ? std::atol(argv[3]) : 1000000;
  signal(SIGPIPE, SIG_IGN);
  char folderName[] = "/tmp/korrin-bench-checks-XXXXXX";
  if (!mkdtemp(folderName)) return 1;
  const std::filesystem::path folder = folderName;
  const std::string answer = Write(folder, "answer.xml", kAnswer), request = Write(folder, "request.xml", kRequest),
                    plainRequest = Write(folder, "plain.xml", kPlainRequest);

  uint16_t port = 0;
  bench::Child device = bench::StartDevice(KORRIN_DEVICE, &port, {"--reply", answer});
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> plain{KORRIN_EXCHANGE, "--connect", peer, "--send", plainRequest,
                                       "--repeat", std::to_string(pairs), "--quiet"};
  // Every answer has three checks and a capture; the first request of a round is written out,
  // the second puts in the session the first answer gave.
  const std::vector<std::string> checks{"--check", "/RESPONSE/STATUS = 0", "--check",
                                        "count(/RESPONSE/FORMS/FORM) >= 2", "--check",
                                        "starts-with(/RESPONSE/FORMS/FORM[1]/@ID, 'F')", "--capture",
                                        "session=/RESPONSE/SESSION"};
  std::vector<std::string> checked{KORRIN_EXCHANGE, "--connect", peer, "--send", plainRequest};
  checked.insert(checked.end(), checks.begin(), checks.end());
  checked.insert(checked.end(), {"--send", request});
  checked.insert(checked.end(), checks.begin(), checks.end());
  checked.insert(checked.end(), {"--repeat", std::to_string(pairs / 2), "--junit", (folder / "report.xml").string(),
                                 "--quiet"});
  std::vector<double> ratios, plainMs, checkedMs, plainCpu, checkedCpu;
  for (int round = 0; round < rounds; ++round) {
    double cpuA = 0, cpuB = 0;
    const double a = Run(plain, 0, nullptr, &cpuA), b = Run(checked, 0, nullptr, &cpuB);
    if (a <= 0 || b <= 0) return 1;
    plainMs.push_back(a);
    checkedMs.push_back(b);
    plainCpu.push_back(cpuA);
    checkedCpu.push_back(cpuB);
    ratios.push_back(b / a);
  }
  for (auto* v : {&ratios, &plainMs, &checkedMs, &plainCpu, &checkedCpu}) std::sort(v->begin(), v->end());

  // Memory: the report and the record stream to disk, whatever the run's length.
  long small = 0, large = 0;
  auto memoryRun = [&](long n, long* rss) {
    return Run({KORRIN_EXCHANGE, "--connect", peer, "--send", plainRequest, "--check", "/RESPONSE/STATUS = 0",
                "--repeat", std::to_string(n), "--junit", (folder / ("report-" + std::to_string(n) + ".xml")).string(),
                "--record", (folder / ("record-" + std::to_string(n) + ".jsonl")).string(), "--quiet"},
               0, rss);
  };
  const bool memory = memoryRun(longPairs / 100, &small) > 0 && memoryRun(longPairs, &large) > 0;
  kill(device.pid, SIGTERM);
  bench::Wait(device.pid);
  std::filesystem::remove_all(folder);
  if (!memory) return 1;

  const auto mid = static_cast<size_t>(rounds / 2);
  std::printf("checks: %d pairs, %d rounds: plain %.0f / %.0f / %.0f ms, with 3 checks, a capture and --junit "
              "%.0f / %.0f / %.0f ms; ratio min / median / max %.2f / %.2f / %.2f (target <= 1.3); "
              "korrin-exchange's processor time, median: %.1f against %.1f us a pair; "
              "peak RSS with --junit and --record %ld KiB for %ld pairs, %ld KiB for %ld, difference %.1f MB "
              "(target <= 10)\n",
              pairs, rounds, plainMs.front(), plainMs[mid], plainMs.back(), checkedMs.front(), checkedMs[mid],
              checkedMs.back(), ratios.front(), ratios[mid], ratios.back(), checkedCpu[mid] * 1000 / pairs,
              plainCpu[mid] * 1000 / pairs, small, longPairs / 100, large, longPairs,
              static_cast<double>(large - small) / 1024.0);
  return 0;
}
