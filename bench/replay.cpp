// replay.cpp -- korrin-device --replay against korrin-device --reply FILE: the time korrin-exchange
// takes for the same request/answer pairs with each, the replayed record made by korrin-exchange
// --record of those pairs first.
//
// Run by hand: bench_replay [PAIRS [ROUNDS]] (10,000 pairs, 3 rounds). The rounds alternate the
// two devices; the line gives the median and the least of each, the medians' ratio, and the
// median processor time of each device. The record is loaded before the timing starts (the
// device says it listens once it has read it).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts a program with its standard output on a pipe and its standard error silenced.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(fds[1], 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Waits for the child; its exit status and the processor time it used, in milliseconds.
int Wait(pid_t pid, double* cpuMs = nullptr) {
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (cpuMs)
    *cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// korrin-device listening on a port of the system's choice, its record loaded once it says so.
Child StartDevice(const std::vector<std::string>& extra, std::string* port) {
  std::vector<std::string> args{KORRIN_DEVICE, "--listen", "127.0.0.1:0", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Child device = Spawn(args);
  std::string line;
  char c;
  while (read(device.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  std::smatch m;
  if (std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) *port = m[1];
  return device;
}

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
  std::string port;
  Child d = StartDevice(device, &port);
  if (port.empty()) {
    std::fprintf(stderr, "replay: korrin-device did not start\n");
    Wait(d.pid);
    return {};
  }
  std::vector<std::string> args{KORRIN_EXCHANGE, "--connect", "127.0.0.1:" + port, "--send", request,
                                "--repeat", std::to_string(pairs), "--quiet"};
  if (!record.empty()) args.insert(args.end(), {"--record", record});
  const auto start = Clock::now();
  Child exchange = Spawn(args);
  const std::string summary = ReadAll(exchange.out);
  const int status = Wait(exchange.pid);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(exchange.out);
  Run run;
  kill(d.pid, SIGTERM);
  Wait(d.pid, &run.deviceCpuMs);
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
