// shared_file.cpp - /dev/shm objects held by shared flocks (shared_file.h).
//
// A new object is built under a private temporary name and then linked to
// its public name, so nobody ever opens a half-made object and the public
// name is claimed atomically (link fails when it exists).
#include "platform/os2/shared_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os2 {

namespace {

constexpr const char* SHM_DIR = "/dev/shm/";

std::string path_of(const std::string& name) { return SHM_DIR + name; }

bool lock_shared(int fd) {
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Removes the objects of this user that nobody holds any more: their last
// holder died without releasing them.  A live object always has a holder
// (its creator locks it before giving it a name), so an exclusive lock
// proves it dead.
void sweep_dead_objects() {
  DIR* dir = opendir(SHM_DIR);
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "tolva-os2.", 10) != 0) continue;
    // An object under construction is locked only just after it is made.
    bool unfinished = std::strncmp(e->d_name, "tolva-os2.new.", 14) == 0;
    std::string path = path_of(e->d_name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && held.st_uid == geteuid() &&
        (!unfinished || time(nullptr) - held.st_mtime > 60) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        held.st_nlink > 0 && stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino)
      unlink(path.c_str());
    close(fd);
  }
  closedir(dir);
}

}  // namespace

std::string shared_name(const char* kind, uint32_t id) {
  char buf[64];
  snprintf(buf, sizeof buf, "tolva-os2.%s.%08x", kind, (unsigned)id);
  return buf;
}

int shared_create(const std::string& name, size_t size) {
  sweep_dead_objects();
  static unsigned serial = 0;
  char tmp[96];
  snprintf(tmp, sizeof tmp, "%stolva-os2.new.%d.%u", SHM_DIR, (int)getpid(), ++serial);
  int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (ftruncate(fd, (off_t)size) != 0 || !lock_shared(fd)) {
    int saved = errno;
    unlink(tmp);
    close(fd);
    errno = saved;
    return -1;
  }
  int linked = link(tmp, path_of(name).c_str());
  int saved = errno;
  unlink(tmp);
  if (linked != 0) {
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int shared_open(const std::string& name) {
  std::string path = path_of(name);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat held {}, named {};
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its last holder died without releasing it.
    if (fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && held.st_uid == geteuid())
      unlink(path.c_str());
    close(fd);
    errno = ENOENT;
    return -1;
  }
  // Once locked, the object cannot be removed under us; check that it was
  // not removed (or replaced) between open and lock.
  if (!lock_shared(fd) || fstat(fd, &held) != 0 || held.st_nlink == 0 ||
      stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      held.st_uid != geteuid()) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

void shared_release(int fd, const std::string& name) {
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat held {}, named {};
    std::string path = path_of(name);
    if (fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino)
      unlink(path.c_str());
  }
  close(fd);
}

uint64_t shared_identity(const std::string& name) {
  struct stat st {};
  return stat(path_of(name).c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
}

}  // namespace os2
