// arguments.cpp -- command-line arguments on Windows, from the wide command line as UTF-8.
#include "platform/arguments.h"

#include "platform/win32/win32.h"  // before shellapi.h, which needs windows.h

#include <shellapi.h>

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);  // the code page's are all there is
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::ToUtf8(wide[i]));
  LocalFree(wide);
  return arguments;
}
