// fault_hook.cpp -- in a build with KORRIN_FAULTS only: sets the points of failure up from the
// environment when the program starts, through libfiu's control API.
//
//   KORRIN_FAULT_POINTS=A,B,... the points to count (the sweep finds their names in the sources)
//   KORRIN_FAULT=NAME:K[:CODE]  the K-th pass of the point NAME fails (with the error code CODE
//                               in place of the point's usual one); every other pass goes through.
//                               K "all": every pass fails
//   KORRIN_FAULT_REPORT=FILE    FILE gets "fired NAME K" the moment that failure is made, and at
//                               exit one line "pass NAME COUNT" for every point passed
//
// Each point is enabled by its own name (libfiu tells a decision the name it was enabled under),
// failing or not, so that a clean run tells how often each is passed.
// The counts live in a fixed table of atomics: a point may be passed on any thread, and in a
// signal handler (an interrupt sets an event).
#include <fcntl.h>
#include <unistd.h>

#include <fiu-control.h>
#include <fiu.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxPoints = 128;

struct Count {
  std::atomic<const char*> name{nullptr};
  std::atomic<uint64_t> passes{0};
};
Count counts[kMaxPoints];

// Plain data only: set before main, read until the last exit handler.
char target[128];            // the point that fails, or empty
char names[8192];            // the points counted, each ended by a zero byte
uint64_t targetPass = 0;     // its pass that fails, from 1; 0: every pass
intptr_t targetCode = 0;     // the error code it gives, or 0 for its usual one
const char* report = nullptr;  // the report file (the environment's own text), or null
std::atomic<bool> fired{false};

// The counter of a point, made on its first pass. Names are the points' string literals, which
// live as long as the program; two literals of the same text share one counter.
std::atomic<uint64_t>* CounterOf(const char* name) {
  for (Count& c : counts) {
    const char* held = c.name.load();
    if (held == nullptr) {
      if (c.name.compare_exchange_strong(held, name)) return &c.passes;
      // Another thread took this slot meanwhile: held now says for which name.
    }
    if (held == name || std::strcmp(held, name) == 0) return &c.passes;
  }
  return nullptr;  // more points than the table holds: they go uncounted
}

void Append(const char* line) {
  if (!report) return;
  const int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t length = std::strlen(line);
  if (write(fd, line, length) != static_cast<ssize_t>(length)) std::perror("korrin fault report");
  close(fd);
}

int Decide(const char* name, int*, void** failinfo, unsigned*) {
  std::atomic<uint64_t>* counter = CounterOf(name);
  const uint64_t pass = counter ? counter->fetch_add(1) + 1 : 0;
  if (target[0] == '\0' || std::strcmp(target, name) != 0) return 0;
  if (targetPass != 0 && pass != targetPass) return 0;
  *failinfo = reinterpret_cast<void*>(targetCode);
  if (fired.exchange(true)) return targetPass == 0 ? 1 : 0;
  char line[256];
  std::snprintf(line, sizeof line, "fired %s %llu\n", name, static_cast<unsigned long long>(pass));
  Append(line);
  return 1;
}

void WriteCounts() {
  for (Count& c : counts) {
    const char* name = c.name.load();
    if (!name) break;
    char line[256];
    std::snprintf(line, sizeof line, "pass %s %llu\n", name, static_cast<unsigned long long>(c.passes.load()));
    Append(line);
  }
}

__attribute__((constructor)) void SetUpPoints() {
  const char* fault = std::getenv("KORRIN_FAULT");
  const char* file = std::getenv("KORRIN_FAULT_REPORT");
  const char* points = std::getenv("KORRIN_FAULT_POINTS");
  if (!fault && !file) return;
  report = file;
  if (fault) {
    const char* colon = std::strchr(fault, ':');
    const size_t length = colon ? static_cast<size_t>(colon - fault) : std::strlen(fault);
    if (length >= sizeof target) return;
    std::memcpy(target, fault, length);
    target[length] = '\0';
    targetPass = 1;
    if (colon) {
      char* end = const_cast<char*>(colon + 1);
      if (std::strncmp(end, "all", 3) == 0) {
        targetPass = 0;
        end += 3;
      } else {
        targetPass = std::strtoull(colon + 1, &end, 10);
        if (targetPass == 0) targetPass = 1;
      }
      if (*end == ':') targetCode = std::strtol(end + 1, nullptr, 10);
    }
  }
  fiu_init(0);
  if (target[0]) fiu_enable_external(target, 1, nullptr, 0, Decide);
  if (points && std::strlen(points) < sizeof names) {
    std::strcpy(names, points);
    for (char* name = std::strtok(names, ","); name; name = std::strtok(nullptr, ","))
      if (std::strcmp(name, target) != 0) fiu_enable_external(name, 1, nullptr, 0, Decide);
  }
  std::atexit(WriteCounts);
}

}  // namespace

// Whether the failure asked for has been made: a test program asks, to tell the work done after
// it from the work it may still disturb.
extern "C" int korrin_fault_fired(void) { return fired.load() ? 1 : 0; }
