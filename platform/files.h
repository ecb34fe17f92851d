// files.h -- the files a user chose: opened without ever waiting on a FIFO or a device, with
// paths longer than the system takes in one call, read and written whole. Paths are UTF-8.
// Error codes are the system's: errno on POSIX, GetLastError on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Longest path the console's file dialogs accept (FileDialogSpec::maxPath).
constexpr size_t kMaxUserPath = 16383;

// An open file: a descriptor on POSIX, a HANDLE on Windows. kNoFile when there is none.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// Opens an existing regular file for reading, sharing it with other readers only. Returns the
// file, or kNoFile with *error set: the system's code, also for a folder, FIFO, device or socket.
FileHandle OpenRegularForReading(const std::string& path, int* error);

// Creates or truncates a file for writing, following links and keeping an existing file's
// permissions. Returns the file, or kNoFile with *error set. A FIFO without a reader is
// refused rather than waited on.
FileHandle OpenForWriting(const std::string& path, int* error);

// What became of a replacement.
enum class ReplaceOutcome {
  Replaced,      // the file holds the new bytes
  CannotCreate,  // nothing was written: no new file could be made there (*error tells why)
  WriteFailed,   // the new bytes could not be written whole (*error tells why, 0 if unknown)
};

// Puts data in the place of the file at path in one step: the bytes go to a new file in the same
// folder, which is flushed to the disk and then takes the old file's name, with the old file's
// permissions. A symbolic link is followed, so the file it names is replaced. On any failure the
// new file is removed and an old file stays byte for byte as it was. A folder, FIFO or device at
// path, or a file that may not be written, is refused (CannotCreate).
ReplaceOutcome FileReplaceWhole(const std::string& path, const char* data, size_t length, int* error);

// The same, with the new bytes written by write on the new file (with FileWriteAll), so that a
// file larger than what should be held in memory is replaced in the same way. write returns
// false when it could not write everything (with the system's last error set, or 0 in *error
// when the failure was not the system's).
using FileContentWriter = std::function<bool(FileHandle file)>;
ReplaceOutcome FileReplaceWith(const std::string& path, const FileContentWriter& write, int* error);

// Opens a file for writing from its start without emptying it (creating it when missing), for a
// file written again and again: the caller writes the new bytes and cuts the file to their length
// with FileTruncate. Some file systems put a file that was emptied and written again on the disk
// at once when it is closed, and making a new file each time costs more than the write.
FileHandle OpenForRewriting(const std::string& path, int* error);

// The size of an open file in bytes. False when it cannot be read.
bool FileSize(FileHandle file, uint64_t* size);

// Reads exactly length bytes. False when fewer come: *error is the system's code, or 0 when the
// file ended first.
bool FileReadExactly(FileHandle file, char* buffer, size_t length, int* error);

// Writes all bytes. False on failure.
bool FileWriteAll(FileHandle file, const char* data, size_t length);

// Cuts the file back to size bytes and goes on writing there. False on failure.
bool FileTruncate(FileHandle file, uint64_t size);

// Closes the file. False when the system reports that data could not be written.
bool FileClose(FileHandle file);

// The file's name in a path: what follows the last separator ('/'; on Windows '\' as well).
const char* PathFileName(const char* path);
