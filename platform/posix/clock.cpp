// clock.cpp -- the local time on POSIX.
#include "platform/clock.h"

bool LocalTimeOf(time_t moment, struct tm* local) { return localtime_r(&moment, local) != nullptr; }

void LocalTimeNow(struct tm* local) { LocalTimeOf(time(nullptr), local); }
