// main.cpp -- korrin-exchange: the console's exchanges with a device, unattended, for scripts and
// CI. The same core as the window; a window layer without a display.
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
  // Paths on the command line are UTF-8 throughout, on Windows too.
  std::vector<std::string> arguments = ProgramArguments(argc, argv);
  std::vector<char*> pointers = ArgumentPointers(arguments);
  Options options;
  const int status = ParseOptions(static_cast<int>(arguments.size()), pointers.data(), &options);
  if (status >= 0) return status;
  return options.discover ? RunDiscovery(options) : RunExchange(options);
}
