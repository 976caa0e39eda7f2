// whole_file.cpp - a host file written whole or not at all (temporary file
// in the same folder, then rename).
#include "platform/whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all `n` bytes to `fd`; 0 or the errno.
int write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t k = write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// A device or a pipe: there is no file to replace, so it is written as it
// is (opened without waiting for a reader).
int write_in_place(const char* path, const char* data, size_t n) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int err = write_all(fd, data, n);
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

}  // namespace

int write_whole_file(const char* path, const void* data, size_t n) {
  const char* bytes = static_cast<const char*>(data);
  struct stat st;
  bool exists = lstat(path, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return write_in_place(path, bytes, n);
  mode_t mode;
  if (exists && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string p(path);
  size_t slash = p.rfind('/');
  std::string temp = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  temp += ".tolva-XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes, n);
  if (!err && fchmod(fd, mode) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), path) != 0) err = errno;
  if (err) unlink(temp.c_str());
  return err;
}
