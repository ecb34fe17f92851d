// arguments.cpp -- command-line arguments on POSIX: the bytes as given, which are UTF-8.
#include "platform/arguments.h"

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
