// main.cpp -- korrin-exchange: the console's exchanges with a device, unattended, for scripts and
// CI. The same core as the window; a window layer without a display.
#include "exchange/exchange.h"

int main(int argc, char** argv) {
  Options options;
  const int status = ParseOptions(argc, argv, &options);
  if (status >= 0) return status;
  return options.discover ? RunDiscovery(options) : RunExchange(options);
}
