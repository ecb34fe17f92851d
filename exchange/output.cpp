// output.cpp -- korrin-exchange's outputs: the times it prints, its lines, the JSON Lines record
// and the table of answer latencies.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "exchange/exchange.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a civil date.
long long DaysOf(int year, unsigned month, unsigned day) {
  return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)).time_since_epoch().count();
}

struct Local {
  struct tm tm {};
  long long micros = 0;     // within the second
  int offsetMinutes = 0;    // local time minus UTC
};

// Splits the instant into whole seconds and microseconds, asks LocalTimeOf for the calendar
// fields, then works the offset out from them. If that call reports failure, the offset stays 0.
Local LocalOf(WallTime t) {
  Local l;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long seconds = us / 1000000;
  l.micros = us % 1000000;
  // Division rounds toward zero, so an instant before 1970 leaves a negative remainder. One
  // microsecond before the epoch becomes second -1 with 999999 microseconds.
  if (l.micros < 0) {
    l.micros += 1000000;
    --seconds;
  }
  const time_t moment = static_cast<time_t>(seconds);
  if (!LocalTimeOf(moment, &l.tm)) return l;
  // The offset from the local and the universal reading of the same second.
  const long long local = DaysOf(l.tm.tm_year + 1900, static_cast<unsigned>(l.tm.tm_mon + 1),
                                 static_cast<unsigned>(l.tm.tm_mday)) * 86400 +
                          l.tm.tm_hour * 3600 + l.tm.tm_min * 60 + l.tm.tm_sec;
  l.offsetMinutes = static_cast<int>((local - seconds) / 60);
  return l;
}

}  // namespace

std::string LocalClock(WallTime t) {
  const Local l = LocalOf(t);
  char text[64];
  // The division cuts off rather than rounds: 999999 microseconds print as .999 and never carry
  // into the next second.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.micros / 1000);
  return text;
}

std::string IsoTime(WallTime t) {
  const Local l = LocalOf(t);
  // The sign is printed on its own, so the parts must come from the magnitude: -210 minutes gives
  // -03:30.
  const int offset = l.offsetMinutes < 0 ? -l.offsetMinutes : l.offsetMinutes;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld%c%02d:%02d", l.tm.tm_year + 1900,
                l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.micros,
                l.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::filesystem::path PathOf(const std::string& utf8) {
  // Going through u8string makes the bytes count as UTF-8, whatever narrow encoding the platform
  // uses for paths.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string UniqueToken() {
  // Seeded once, at the first call; later calls draw from the same sequence. No lock guards it, so
  // callers must not overlap.
  static std::mt19937_64 generator{std::random_device{}() ^
                                   static_cast<uint64_t>(steady_clock::now().time_since_epoch().count())};
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

void PrintLine(const std::string& line) {
  // Text and line break go out in one write, and the flush lets a reader of a pipe see the line at
  // once.
  std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& line) {
  std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// --- The record --------------------------------------------------------------------------------

bool Record::Open(const std::string& path, int* error) {
  file_ = OpenForWriting(path, error);
  size_ = 0;
  failed_ = false;
  return file_ != kNoFile;
}

bool Record::Write(const std::string& json) {
  if (file_ == kNoFile || failed_) return false;
  const std::string line = json + '\n';
  if (FileWriteAll(file_, line.data(), line.size())) {
    // size_ counts whole lines only, which makes it the length to cut back to after a failed
    // write. After such a failure, failed_ refuses further lines until the next Open.
    size_ += line.size();
    return true;
  }
  // Part of the line may be in the file: cut it off, so that every line parses.
  failed_ = true;
  FileTruncate(file_, size_);
  return false;
}

bool Record::Close() {
  // With no file open this counts as success, so a second Close does no harm.
  const bool closed = file_ == kNoFile || FileClose(file_);
  file_ = kNoFile;
  return closed;
}

// --- Latencies ---------------------------------------------------------------------------------

// Below 128 ns each nanosecond has its bucket; above, each power of two has 64.
int Latencies::Bucket(uint64_t ns) {
  if (ns < 128) return static_cast<int>(ns);
  // 1000 ns has its highest bit at 9, so shift is 3, top is 125 and the bucket is 128 + 128 + 61 =
  // 317. BucketValue turns 317 back into 1004.
  const int msb = 63 - std::countl_zero(ns);
  const int shift = msb - 6;
  const int top = static_cast<int>(ns >> shift);  // 64 to 127
  return 128 + (shift - 1) * 64 + (top - 64);
}

uint64_t Latencies::BucketValue(int bucket) {
  if (bucket < 128) return static_cast<uint64_t>(bucket);
  const int shift = (bucket - 128) / 64 + 1;
  const uint64_t top = static_cast<uint64_t>((bucket - 128) % 64 + 64);
  // The middle of the bucket.
  return (top << shift) + (uint64_t{1} << shift) / 2;
}

void Latencies::Add(std::chrono::nanoseconds latency) {
  const uint64_t ns = latency.count() < 0 ? 0 : static_cast<uint64_t>(latency.count());
  ++counts_[Bucket(ns)];
  ++count_;
  if (ns > max_) max_ = ns;
}

double Latencies::PercentileMs(double p) const {
  if (count_ == 0) return 0;
  // Adding just under one rounds a fractional rank up: p 0.95 of 10 answers is 9.5 and gives rank
  // 10, while an exact 2 stays 2.
  uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(count_) + 0.999999);
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (seen >= rank) {
      const uint64_t v = BucketValue(b);
      // A bucket's middle can lie above every latency seen, so the maximum caps it: a lone 1000 ns
      // reads as 1000, not 1004.
      return static_cast<double>(v < max_ ? v : max_) / 1e6;
    }
  }
  return MaxMs();
}
