// build_date.h -- the compiler's date of the build ("Dec  3 2026").
#pragma once

const char* CompilerBuildDate();
