// files.cpp -- user-chosen files on POSIX, opened component by component when a path is longer
// than the system takes in one call.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Opens the folder that holds the last component of a long path, walking it in pieces shorter
// than PATH_MAX. On success *name is that last component; the caller closes the descriptor
// unless it is AT_FDCWD.
int OpenParent(const std::string& path, std::string* name, int* error) {
  if (path.size() < PATH_MAX) {
    *name = path;
    return AT_FDCWD;
  }
  const size_t last = path.rfind('/');
  if (last == std::string::npos) {
    *error = ENAMETOOLONG;
    return -1;
  }
  int dir = AT_FDCWD;
  size_t at = 0;
  if (path[0] == '/') {
    dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    at = 1;
  }
  while (at < last) {
    size_t end = last;
    if (end - at >= PATH_MAX) {
      // The longest piece that ends before a '/' and fits.
      end = path.rfind('/', at + PATH_MAX - 2);
      if (end == std::string::npos || end <= at) {
        if (dir != AT_FDCWD) close(dir);
        *error = ENAMETOOLONG;
        return -1;
      }
    }
    int next = openat(dir, path.substr(at, end - at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int openError = errno;
    if (dir != AT_FDCWD) close(dir);
    if (next < 0) {
      *error = openError;
      return -1;
    }
    dir = next;
    at = end + 1;
  }
  *name = path.substr(last + 1);
  return dir;
}

}  // namespace

FileHandle OpenRegularForReading(const std::string& path, int* error) {
  std::string name;
  int dir = OpenParent(path, &name, error);
  if (dir == -1) return -1;
  // Look before opening: a device is not even opened, a FIFO never waited on.
  struct stat st {};
  int fd = -1;
  if (fstatat(dir, name.c_str(), &st, 0) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = errno;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = EINVAL;  // replaced between the look and the open
      close(fd);
      fd = -1;
    }
  }
  if (dir != AT_FDCWD) close(dir);
  return fd;
}

FileHandle OpenForWriting(const std::string& path, int* error) {
  std::string name;
  int dir = OpenParent(path, &name, error);
  if (dir == -1) return -1;
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) *error = errno;
  if (dir != AT_FDCWD) close(dir);
  return fd;
}

bool FileSize(FileHandle file, uint64_t* size) {
  struct stat st {};
  if (file == kNoFile || fstat(static_cast<int>(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileReadExactly(FileHandle file, char* buffer, size_t length, int* error) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(static_cast<int>(file), buffer + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : 0;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool FileWriteAll(FileHandle file, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(static_cast<int>(file), data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool FileTruncate(FileHandle file, uint64_t size) {
  const int fd = static_cast<int>(file);
  return ftruncate(fd, static_cast<off_t>(size)) == 0 && lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool FileClose(FileHandle file) { return file == kNoFile || close(static_cast<int>(file)) == 0; }

const char* PathFileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
