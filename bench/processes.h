// processes.h -- what the benchmarks of the command-line programs share: korrin-exchange and
// korrin-device started as processes, their output read, their end and peak memory awaited.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, or -1
};

// Starts a program with its standard output on a pipe (when asked) and its standard error
// silenced.
inline Child Spawn(const std::vector<std::string>& args, bool pipeOut) {
  int fds[2] = {-1, -1};
  if (pipeOut && pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(pipeOut ? fds[1] : null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipeOut) close(fds[1]);
  return {pid, pipeOut ? fds[0] : -1};
}

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Waits for the child; its exit status, its peak resident memory in KiB and the processor time
// it used in milliseconds.
inline int Wait(pid_t pid, long* maxRssKiB = nullptr, double* cpuMs = nullptr) {
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (maxRssKiB) *maxRssKiB = usage.ru_maxrss;
  if (cpuMs)
    *cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// korrin-device listening on a port of the system's choice.
inline Child StartDevice(const char* device, uint16_t* port, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{device, "--listen", "127.0.0.1:0", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Child child = Spawn(args, true);
  std::smatch m;
  const std::string line = ReadLine(child.out);
  if (std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) *port = static_cast<uint16_t>(std::stoi(m[1]));
  return child;
}

}  // namespace bench
