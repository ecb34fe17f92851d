// arguments.h -- the program's command-line arguments as UTF-8, whatever the system's own form.
#pragma once

#include <string>
#include <vector>

// The arguments main was given, program name first, each in UTF-8: on POSIX they are taken as
// they are; on Windows they are read afresh from the wide command line, since main's own are in
// the machine's code page and lose every character it lacks (a Cyrillic path on a Western
// machine, say).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The arguments in main's own form: pointers into arguments, which must outlive them, ended by
// a null pointer.
inline std::vector<char*> ArgumentPointers(std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return pointers;
}
