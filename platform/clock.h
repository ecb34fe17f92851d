// clock.h -- the local time, from any thread.
#pragma once

#include <ctime>

// The local time of a moment, in storage of the caller's own, so that threads do not share it.
// False when the moment cannot be converted.
bool LocalTimeOf(time_t moment, struct tm* local);

// The local time now, as the platform itself gives it (on Windows the system's time zone, never
// a TZ variable of the C runtime). Fills the date and time fields of *local.
void LocalTimeNow(struct tm* local);
