// process.cpp -- child processes on POSIX: posix_spawn, and a pidfd for each child, so that one
// poll waits for any of them to end without a signal handler.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int pidfd = -1;      // readable once the child has ended; -1 where the kernel has none
  bool reaped = false;
};

Child* ChildOf(ProcessHandle process) { return reinterpret_cast<Child*>(process); }

int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

// Reaps the child if it has ended. True then, with its status.
bool Reap(Child* child, int* status) {
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(child->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != child->pid) return false;
  child->reaped = true;
  *status = StatusOf(raw);
  return true;
}

}  // namespace

ProcessHandle ProcessStart(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.stderrPath.empty())
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Its own group, a clear signal mask, and the signals the parent ignores or handles back to
  // their defaults (an ignored signal would stay ignored across the exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    if (error) *error = std::strerror(result);
    return kNoProcess;
  }
  Child* child = new Child;
  child->pid = pid;
#ifdef SYS_pidfd_open
  child->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd >= 0) fcntl(child->pidfd, F_SETFD, FD_CLOEXEC);
#endif
  return reinterpret_cast<ProcessHandle>(child);
}

int ProcessWaitAny(const std::vector<ProcessHandle>& processes, int timeoutMs, int* status) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> indexOf;
    bool withoutFd = false;
    for (size_t i = 0; i < processes.size(); ++i) {
      Child* child = ChildOf(processes[i]);
      if (!child || child->reaped) continue;
      // A child whose end has come is reaped at once, whatever its descriptor says.
      if (Reap(child, status)) return static_cast<int>(i);
      if (child->pidfd >= 0) {
        fds.push_back({child->pidfd, POLLIN, 0});
        indexOf.push_back(i);
      } else {
        withoutFd = true;
      }
    }
    if (fds.empty() && !withoutFd) {
      // Nothing left to wait for: the time-out, as for a wait that saw nothing end.
      if (timeoutMs < 0) return -1;
      std::this_thread::sleep_until(until);
      return -1;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return -1;
      wait = static_cast<int>(left);
    }
    // Children without a descriptor are looked at every 20 ms.
    if (withoutFd && (wait < 0 || wait > 20)) wait = 20;
    const int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return -1;
    for (size_t k = 0; n > 0 && k < fds.size(); ++k)
      if (fds[k].revents && Reap(ChildOf(processes[indexOf[k]]), status)) return static_cast<int>(indexOf[k]);
  }
}

void ProcessInterrupt(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (child && !child->reaped) kill(child->pid, SIGINT);
}

void ProcessKill(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (child && !child->reaped) kill(child->pid, SIGKILL);
}

void ProcessClose(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (!child) return;
  if (!child->reaped) {
    kill(child->pid, SIGKILL);
    int raw = 0;
    while (waitpid(child->pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (child->pidfd >= 0) close(child->pidfd);
  delete child;
}

std::string ThisProgramPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

bool StandardErrorIsTerminal() { return isatty(2) == 1; }

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "-";
  return name;
}
