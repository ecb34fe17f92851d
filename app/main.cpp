// main.cpp -- the console's entry point. It takes no command-line arguments.
#include "app/startup.h"

int main() { return RunConsole(); }
