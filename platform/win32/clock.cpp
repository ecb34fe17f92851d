// clock.cpp -- the local time on Windows, in the system's time zone. The C runtime's own
// localtime follows a TZ variable and misreads the zone names that Unix-like tools set there.
#include "platform/clock.h"

#include "platform/win32/win32.h"

namespace {

void FromSystemTime(const SYSTEMTIME& t, struct tm* local) {
  *local = {};
  local->tm_year = t.wYear - 1900;
  local->tm_mon = t.wMonth - 1;
  local->tm_mday = t.wDay;
  local->tm_hour = t.wHour;
  local->tm_min = t.wMinute;
  local->tm_sec = t.wSecond;
  local->tm_wday = t.wDayOfWeek;
  local->tm_isdst = -1;
}

}  // namespace

bool LocalTimeOf(time_t moment, struct tm* local) {
  // Seconds since 1970 to the system's 100-ns ticks since 1601, then to the local zone.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(moment) + 11644473600ULL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal, localTime;
  if (moment < 0 || !FileTimeToSystemTime(&utc, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &localTime))
    return false;
  FromSystemTime(localTime, local);
  return true;
}

void LocalTimeNow(struct tm* local) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FromSystemTime(now, local);
}
