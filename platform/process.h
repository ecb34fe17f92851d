// process.h -- child processes: started from a program and its arguments, their output sent to
// files, waited for with a bound, interrupted as Ctrl+C would, and ended by their id.
// posix_spawn and a pidfd on Linux, CreateProcessW and process handles on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = -1;

struct ProcessOptions {
  std::string stdoutPath;  // empty: the parent's own standard output
  std::string stderrPath;  // empty: the parent's own standard error
};

// Starts program (a path, UTF-8) with arguments (argv[1] on), standard input empty. The child
// gets a process group of its own, so that a Ctrl+C at the terminal reaches only the parent,
// which passes it on with ProcessInterrupt. kNoProcess when it cannot be started; error then
// holds the system's text for why.
ProcessHandle ProcessStart(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, std::string* error);

// Waits up to timeoutMs (-1: without bound) for one of the processes to end. The index of one
// that ended, its exit status in status (a process ended by a signal: 128 + the signal's
// number), or -1 when the time ran out first. The ended process's handle stays valid until
// ProcessClose; it is not returned again.
int ProcessWaitAny(const std::vector<ProcessHandle>& processes, int timeoutMs, int* status);

// Asks the process to end as Ctrl+C would: SIGINT on POSIX, Ctrl+Break to its group on Windows.
void ProcessInterrupt(ProcessHandle process);
// Ends the process at once.
void ProcessKill(ProcessHandle process);
// Releases the handle of a process that has ended (or ends it first, if it has not).
void ProcessClose(ProcessHandle process);

// The path of the running program's own file, UTF-8; empty when the system does not say.
std::string ThisProgramPath();

// The machine's own name, UTF-8; "-" when the system does not say.
std::string HostName();

// True when standard error is a terminal (a progress line is then kept up to date there).
bool StandardErrorIsTerminal();
