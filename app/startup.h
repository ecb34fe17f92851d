// startup.h -- the process's start-up, its window and its shut-down.
#pragma once

// Prepares the window system, the socket layer and the TLS library, and the shared resources.
void StartupConsole();
// Releases what the window's life left behind.
void ShutdownConsole();
// The whole life of the process: start-up, the modal main window, shut-down. Returns the exit
// code: 0 after a normal close, -1 when the window could not be made.
int RunConsole();
