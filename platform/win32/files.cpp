// files.cpp -- user-chosen files on Win32: wide paths (the long "\\?\" form where needed), files
// shared with other readers only, and nothing but disk files taken.
#include "platform/files.h"

#include <cstring>

#include "platform/win32/win32.h"

namespace {

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// Keeps only disk files: a pipe, console or device chosen by mistake is closed again.
FileHandle KeepDiskFile(HANDLE h, int* error) {
  if (h == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    return kNoFile;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = ERROR_INVALID_PARAMETER;
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

}  // namespace

FileHandle OpenRegularForReading(const std::string& path, int* error) {
  // A folder cannot be opened this way (the system refuses it with "access denied").
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return KeepDiskFile(h, error);
}

FileHandle OpenForWriting(const std::string& path, int* error) {
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return KeepDiskFile(h, error);
}

bool FileSize(FileHandle file, uint64_t* size) {
  LARGE_INTEGER n;
  if (file == kNoFile || !GetFileSizeEx(AsHandle(file), &n) || n.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(n.QuadPart);
  return true;
}

bool FileReadExactly(FileHandle file, char* buffer, size_t length, int* error) {
  size_t got = 0;
  while (got < length) {
    const size_t left = length - got;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(AsHandle(file), buffer + got, chunk, &n, nullptr)) {
      *error = static_cast<int>(GetLastError());
      return false;
    }
    if (n == 0) {
      *error = 0;  // the file ended first
      return false;
    }
    got += n;
  }
  return true;
}

bool FileWriteAll(FileHandle file, const char* data, size_t length) {
  while (length > 0) {
    const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD n = 0;
    if (!WriteFile(AsHandle(file), data, chunk, &n, nullptr) || n == 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

bool FileTruncate(FileHandle file, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(AsHandle(file), at, nullptr, FILE_BEGIN) && SetEndOfFile(AsHandle(file));
}

bool FileClose(FileHandle file) { return file == kNoFile || CloseHandle(AsHandle(file)) != 0; }

const char* PathFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}
