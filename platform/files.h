// files.h -- opening the files a user chose: paths longer than the system's limit for one call,
// and never a wait on a FIFO or a device.
#pragma once

#include <sys/types.h>

#include <string>

// Longest path the console accepts, in bytes.
constexpr size_t kMaxUserPath = 16383;

// Opens an existing regular file for reading. Returns the descriptor, or -1 with *error set:
// the system's code, EISDIR for a folder, EINVAL for a FIFO, device or socket.
int OpenRegularForReading(const std::string& path, int* error);

// Creates or truncates a file for writing, following links and keeping an existing file's
// permissions. Returns the descriptor, or -1 with *error set. A FIFO without a reader is
// refused (ENXIO) rather than waited on.
int OpenForWriting(const std::string& path, int* error);
