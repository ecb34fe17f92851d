// replay.cpp -- korrin-device --replay against korrin-device --reply FILE: the time korrin-exchange
// takes for the same request/answer pairs with each, the replayed record made by korrin-exchange
// --record of those pairs first.
//
// Run by hand: bench_replay [PAIRS [ROUNDS]] (10,000 pairs, 3 rounds). The rounds alternate the
// two devices; the line gives the median and the least of each, the medians' ratio, and the
// median processor time of each device. The record is loaded before the timing starts (the
// device says it listens once it has read it).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Child;
using bench::ReadAll;
using bench::Spawn;
using bench::Wait;

// What a run of the pairs took: korrin-exchange's time from start to end, and the device's
// processor time, which the machine's other work disturbs less.
struct Run {
  double ms = -1;
  double deviceCpuMs = 0;
};

// korrin-exchange's run of the pairs against a device started with these options; ms is -1 when
// it did not get every answer.
Run Pairs(const std::vector<std::string>& device, const std::string& request, int pairs,
          const std::string& record = std::string()) {
  uint16_t port = 0;
  Child d = bench::StartDevice(KORRIN_DEVICE, &port, device);
  if (port == 0) {
    std::fprintf(stderr, "replay: korrin-device did not start\n");
    Wait(d.pid);
    return {};
  }
  std::vector<std::string> args{KORRIN_EXCHANGE, "--connect", "127.0.0.1:" + std::to_string(port), "--send", request,
                                "--repeat", std::to_string(pairs), "--quiet"};
  if (!record.empty()) args.insert(args.end(), {"--record", record});
  const auto start = Clock::now();
  Child exchange = Spawn(args, true);
  const std::string summary = ReadAll(exchange.out);
  const int status = Wait(exchange.pid);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(exchange.out);
  Run run;
  kill(d.pid, SIGTERM);
  Wait(d.pid, nullptr, &run.deviceCpuMs);
  close(d.out);
  if (status != 0 || summary.find("received " + std::to_string(pairs) + " missing 0") == std::string::npos) {
    std::fprintf(stderr, "replay: the run ended with %d: %s", status, summary.c_str());
    return {};
  }
  run.ms = ms;
  return run;
}

std::string TempFile(const char* pattern, const std::string& text) {
  std::string path = pattern;
  int fd = mkstemp(path.data());
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::string();
  close(fd);
  return path;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  signal(SIGPIPE, SIG_IGN);
  const std::string request = TempFile("/tmp/korrin-bench-replay-XXXXXX",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n");
  const std::string answer = TempFile("/tmp/korrin-bench-replay-XXXXXX",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RESPONSE>\n<STATUS>0</STATUS>\n<DEVICE>KF-1</DEVICE>\n"
      "<FORMS><FORM ID=\"17\"/><FORM ID=\"18\"/></FORMS>\n</RESPONSE>");
  const std::string record = TempFile("/tmp/korrin-bench-replay-XXXXXX", "");
  if (request.empty() || answer.empty() || record.empty()) return 1;
  int status = 0;
  if (Pairs({"--reply", answer}, request, pairs, record).ms < 0) {
    std::fprintf(stderr, "replay: the record could not be made\n");
    status = 1;
  }
  std::vector<double> replayMs, replyMs, replayCpu, replyCpu;
  for (int round = 0; round < rounds && status == 0; ++round) {
    // Each round in the other order, so that neither device always runs on a warmer machine.
    for (int turn = 0; turn < 2 && status == 0; ++turn) {
      const bool replay = (round + turn) % 2 == 0;
      const Run run = replay ? Pairs({"--replay", record}, request, pairs) : Pairs({"--reply", answer}, request, pairs);
      if (run.ms < 0) status = 1;
      (replay ? replayMs : replyMs).push_back(run.ms);
      (replay ? replayCpu : replyCpu).push_back(run.deviceCpuMs);
    }
  }
  unlink(request.c_str());
  unlink(answer.c_str());
  unlink(record.c_str());
  if (status != 0) return status;
  const double replay = Median(replayMs), reply = Median(replyMs);
  std::printf("replay: %d pairs, median (min) of %d rounds: --replay %.0f ms (%.0f), --reply FILE %.0f ms (%.0f), "
              "ratio of the medians %.2f (target <= 1.2); the device's processor time %.0f ms against %.0f ms "
              "(the record's loading included)\n",
              pairs, rounds, replay, *std::min_element(replayMs.begin(), replayMs.end()), reply,
              *std::min_element(replyMs.begin(), replyMs.end()), replay / reply, Median(replayCpu), Median(replyCpu));
  return 0;
}
