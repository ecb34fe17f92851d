// build_date.cpp -- the date on which the program was built, as the compiler gives it.
#include "app/build_date.h"

const char* CompilerBuildDate() { return __DATE__; }
