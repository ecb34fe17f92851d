// clock.cpp -- the local time on Windows.
#include "platform/clock.h"

bool LocalTimeOf(time_t moment, struct tm* local) { return localtime_s(local, &moment) == 0; }
