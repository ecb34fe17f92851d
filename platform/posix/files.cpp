// files.cpp -- user-chosen files on POSIX, opened component by component when a path is longer
// than the system takes in one call.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/fault_points.h"

namespace {

// The system calls of this file, each with its point of failure.

int OpenFolderAt(int dir, const char* path) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/open-folder", EMFILE, -1);
  return openat(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/open", EMFILE, -1);
  return openat(dir, name, flags, mode);
}

int CreateAt(int dir, const char* name, mode_t mode) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/create", ENOSPC, -1);
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

int StatAt(int dir, const char* name, struct stat* st, int flags) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/stat", EIO, -1);
  return fstatat(dir, name, st, flags);
}

int StatOpen(int fd, struct stat* st) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/stat", EIO, -1);
  return fstat(fd, st);
}

ssize_t ReadSome(int fd, char* buffer, size_t length) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/read", EIO, -1);
  return read(fd, buffer, length);
}

ssize_t WriteSome(int fd, const char* data, size_t length) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/write", ENOSPC, -1);
  return write(fd, data, length);
}

int Sync(int fd) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/fsync", EIO, -1);
  return fsync(fd);
}

// A close that fails still releases the descriptor, as the system's does.
int Close(int fd) {
  const int r = close(fd);
  KORRIN_FAIL_WITH_ERRNO("posix/file/close", EIO, -1);
  return r;
}

int RenameAt(int dir, const char* from, const char* to) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/rename", EIO, -1);
  return renameat(dir, from, dir, to);
}

int UnlinkAt(int dir, const char* name) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/unlink", EIO, -1);
  return unlinkat(dir, name, 0);
}

int AccessAt(int dir, const char* name) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/access", EIO, -1);
  return faccessat(dir, name, W_OK, AT_EACCESS);
}

int ChangeMode(int fd, mode_t mode) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/chmod", EIO, -1);
  return fchmod(fd, mode);
}

int ChangeOwner(int fd, uid_t owner, gid_t group) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/chown", EIO, -1);
  return fchown(fd, owner, group);
}

int Truncate(int fd, off_t size) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/truncate", EIO, -1);
  if (ftruncate(fd, size) != 0) return -1;
  return lseek(fd, size, SEEK_SET) < 0 ? -1 : 0;
}

ssize_t ReadLinkAt(int dir, const char* name, char* buffer, size_t size) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/readlink", EIO, -1);
  return readlinkat(dir, name, buffer, size);
}

// The folder's entry of a new name reaches the disk.
int SyncFolder(int dir) {
  KORRIN_FAIL_WITH_ERRNO("posix/file/sync-folder", EIO, -1);
  const int folder = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const int r = fsync(folder);
  const int error = errno;
  close(folder);
  errno = error;
  return r;
}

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
    dir = OpenFolderAt(AT_FDCWD, "/");
    if (dir < 0) {
      *error = errno;
      return -1;
    }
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
    int next = OpenFolderAt(dir, path.substr(at, end - at).c_str());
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
  if (StatAt(dir, name.c_str(), &st, 0) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    fd = OpenAt(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
      *error = errno;
    } else if (StatOpen(fd, &st) != 0) {
      *error = errno;
      close(fd);
      fd = -1;
    } else if (!S_ISREG(st.st_mode)) {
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
  int fd = OpenAt(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) *error = errno;
  if (dir != AT_FDCWD) close(dir);
  return fd;
}

FileHandle OpenForRewriting(const std::string& path, int* error) {
  std::string name;
  int dir = OpenParent(path, &name, error);
  if (dir == -1) return -1;
  int fd = OpenAt(dir, name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) *error = errno;
  if (dir != AT_FDCWD) close(dir);
  return fd;
}

bool FileSize(FileHandle file, uint64_t* size) {
  struct stat st {};
  if (file == kNoFile || StatOpen(static_cast<int>(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileReadExactly(FileHandle file, char* buffer, size_t length, int* error) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ReadSome(static_cast<int>(file), buffer + got, length - got);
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
    ssize_t n = WriteSome(static_cast<int>(file), data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool FileTruncate(FileHandle file, uint64_t size) {
  return Truncate(static_cast<int>(file), static_cast<off_t>(size)) == 0;
}

bool FileClose(FileHandle file) { return file == kNoFile || Close(static_cast<int>(file)) == 0; }

const char* PathFileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

namespace {

// Follows symbolic links from path to the name of the file they end at (which need not exist).
// False with *error set after too many links or a link that cannot be read.
bool FollowLinks(std::string* path, int* error) {
  for (int hops = 0; hops < 40; ++hops) {
    std::string name;
    const int dir = OpenParent(*path, &name, error);
    if (dir == -1) return false;
    struct stat st {};
    std::string target;
    bool link = StatAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (link) {
      target.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = ReadLinkAt(dir, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        *error = n < 0 ? errno : ENAMETOOLONG;
        if (dir != AT_FDCWD) close(dir);
        return false;
      }
      target.resize(static_cast<size_t>(n));
    }
    if (dir != AT_FDCWD) close(dir);
    if (!link) return true;
    // A relative link names its target from the folder that holds the link.
    const size_t slash = path->rfind('/');
    if (target[0] == '/' || slash == std::string::npos)
      *path = target;
    else
      *path = path->substr(0, slash + 1) + target;
  }
  *error = ELOOP;
  return false;
}

// Opens the folder that holds the file at path, also for a short path, where OpenParent leaves
// the path whole. On success *name is the file's name in it; the caller closes the descriptor.
int OpenFolderOf(const std::string& path, std::string* name, int* error) {
  const int dir = OpenParent(path, name, error);
  if (dir != AT_FDCWD) return dir;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = OpenFolderAt(AT_FDCWD, folder.c_str());
  if (fd < 0) *error = errno;
  return fd;
}

// Makes a new file of a name of its own in the folder, for the caller's eyes only so far.
int CreateTemporary(int dir, std::string* name, int* error) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char candidate[64];
    std::snprintf(candidate, sizeof candidate, ".korrin-save-%d-%u.tmp", static_cast<int>(getpid()),
                  __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    const int fd = CreateAt(dir, candidate, 0600);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      *error = errno;
      return -1;
    }
  }
  *error = EEXIST;
  return -1;
}

}  // namespace

ReplaceOutcome FileReplaceWhole(const std::string& path, const char* data, size_t length, int* error) {
  return FileReplaceWith(path, [data, length](FileHandle file) { return FileWriteAll(file, data, length); }, error);
}

ReplaceOutcome FileReplaceWith(const std::string& chosen, const FileContentWriter& write, int* error) {
  std::string path = chosen;
  if (!FollowLinks(&path, error)) return ReplaceOutcome::CannotCreate;
  std::string name;
  const int dir = OpenFolderOf(path, &name, error);
  if (dir == -1) return ReplaceOutcome::CannotCreate;
  auto done = [dir](ReplaceOutcome outcome) {
    close(dir);
    return outcome;
  };

  // The old file's permissions go to the new one; a new file gets what the process would give.
  struct stat old {};
  mode_t mode;
  const bool existed = StatAt(dir, name.c_str(), &old, 0) == 0;
  if (existed) {
    if (!S_ISREG(old.st_mode)) {
      *error = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
      return done(ReplaceOutcome::CannotCreate);
    }
    if (AccessAt(dir, name.c_str()) != 0) {
      *error = errno;  // a file that may not be written is not replaced either
      return done(ReplaceOutcome::CannotCreate);
    }
    mode = old.st_mode & 07777;
  } else if (errno == ENOENT) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    *error = errno;
    return done(ReplaceOutcome::CannotCreate);
  }

  std::string temporary;
  const int fd = CreateTemporary(dir, &temporary, error);
  if (fd < 0) return done(ReplaceOutcome::CannotCreate);
  bool ok = ChangeMode(fd, mode) == 0;
  if (ok && existed) {
    // Keep the owner too where the process may (it runs as root); elsewhere it is the same.
    if (ChangeOwner(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) ok = false;
  }
  if (!ok) *error = errno;
  if (ok) {
    errno = 0;
    if (!write(fd)) {
      ok = false;
      *error = errno;
    }
  }
  if (ok && Sync(fd) != 0) {
    ok = false;
    *error = errno;
  }
  if (Close(fd) != 0 && ok) {
    ok = false;
    *error = errno;
  }
  if (ok && RenameAt(dir, temporary.c_str(), name.c_str()) != 0) {
    ok = false;
    *error = errno;
  }
  if (!ok) {
    UnlinkAt(dir, temporary.c_str());
    return done(ReplaceOutcome::WriteFailed);
  }
  // The new name itself reaches the disk with the folder.
  SyncFolder(dir);
  return done(ReplaceOutcome::Replaced);
}
