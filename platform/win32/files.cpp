// files.cpp -- user-chosen files on Win32: wide paths (the long "\\?\" form where needed), files
// shared with other readers only, and nothing but disk files taken.
#include "platform/files.h"

#include <cstring>
#include <cwchar>
#include <string>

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

FileHandle OpenForRewriting(const std::string& path, int* error) {
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return KeepDiskFile(h, error);
}

namespace {

// The path a chosen path ends at once links are followed: the existing file's final path, or
// the path itself for a file that does not exist yet.
std::wstring FinalPath(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  if (n == 0 || n >= final.size()) return path;
  final.resize(n);
  return final;
}

// Makes a new file of a name of its own in the folder.
HANDLE CreateTemporary(const std::wstring& folder, std::wstring* name, int* error) {
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t candidate[64];
    _snwprintf(candidate, 64, L".korrin-save-%lu-%ld.tmp", GetCurrentProcessId(),
               InterlockedIncrement(&counter));
    *name = folder + candidate;
    HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  *error = static_cast<int>(GetLastError());
  return INVALID_HANDLE_VALUE;
}

}  // namespace

ReplaceOutcome FileReplaceWhole(const std::string& path, const char* data, size_t length, int* error) {
  return FileReplaceWith(path, [data, length](FileHandle file) { return FileWriteAll(file, data, length); }, error);
}

ReplaceOutcome FileReplaceWith(const std::string& path, const FileContentWriter& write, int* error) {
  const std::wstring target = FinalPath(win32::WidePath(path));
  const size_t slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);

  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  if (existed && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE))) {
    *error = ERROR_ACCESS_DENIED;  // a folder, a device or a file that may not be written
    return ReplaceOutcome::CannotCreate;
  }
  if (!existed && GetLastError() != ERROR_FILE_NOT_FOUND) {
    *error = static_cast<int>(GetLastError());
    return ReplaceOutcome::CannotCreate;
  }
  std::wstring temporary;
  HANDLE h = CreateTemporary(folder, &temporary, error);
  if (h == INVALID_HANDLE_VALUE) return ReplaceOutcome::CannotCreate;
  SetLastError(0);
  bool ok = write(reinterpret_cast<FileHandle>(h));
  if (!ok) *error = static_cast<int>(GetLastError());
  if (ok && !FlushFileBuffers(h)) {
    ok = false;
    *error = static_cast<int>(GetLastError());
  }
  if (!CloseHandle(h) && ok) {
    ok = false;
    *error = static_cast<int>(GetLastError());
  }
  if (ok) {
    // ReplaceFileW keeps the old file's attributes and security; a new name is a plain move.
    ok = existed ? ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                 : MoveFileExW(temporary.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) *error = static_cast<int>(GetLastError());
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
    return ReplaceOutcome::WriteFailed;
  }
  return ReplaceOutcome::Replaced;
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
