// semaphores.cpp - event semaphores shared between processes by handle.
//
// A semaphore is the file "tolva-os2.sem.<handle>" in /dev/shm holding its
// post count; each process that has it open maps the file and counts its own
// opens.  Waiters sleep on the count with a shared futex.  The semaphore is
// destroyed with its last open, in whichever process that is, or when its
// last holder dies.  A child made by fork has none of its parent's opens.  A private semaphore (no DC_SEM_SHARED) cannot be opened
// by another process.
#include "platform/os2/os2.h"
#include "platform/os2/shared_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t SEM_MAGIC = 0x4D455354;  // "TSEM"
constexpr ULONG MAX_POSTS = 0xFFFF;

struct SemBody {
  uint32_t magic;
  std::atomic<uint32_t> posts;
  uint32_t owner_pid;
  uint32_t shared;
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

struct OpenSem {
  SemBody* body;
  int fd;
  ULONG opens;
};

std::map<HEV, OpenSem> g_open_sems;

// A child made by fork starts with no semaphores open: the descriptors it
// inherited share the parent's holds, so they are closed, not released.
void forget_inherited_sems() {
  for (auto& [hev, sem] : g_open_sems) {
    munmap(sem.body, sizeof(SemBody));
    close(sem.fd);
  }
  g_open_sems.clear();
}

std::map<HEV, OpenSem>& open_sems() {
  static bool hooked = pthread_atfork(nullptr, nullptr, forget_inherited_sems) == 0;
  (void)hooked;
  return g_open_sems;
}

SemBody* body_of(HEV hev) {
  auto it = open_sems().find(hev);
  return it == open_sems().end() ? nullptr : it->second.body;
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, timeout, nullptr, 0);
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A fresh handle: never 0, and with both 16-bit halves non-zero so that a
// handle passed in two halves never has an empty one.
HEV fresh_handle() {
  static uint32_t seed = (uint32_t)getpid() * 2654435761u ^ (uint32_t)now_ms();
  for (;;) {
    seed = seed * 1103515245u + 12345u + (uint32_t)getpid();  // forked children part ways
    uint32_t h = seed ^ (seed >> 15);
    if ((h & 0xFFFF) != 0 && (h >> 16) != 0) return h;
  }
}

bool map_body(int fd, SemBody** out) {
  void* p = mmap(nullptr, sizeof(SemBody), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  *out = static_cast<SemBody*>(p);
  return true;
}

}  // namespace

extern "C" APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState) {
  if (!phev || pszName || (flAttr & ~DC_SEM_SHARED) != 0) return ERROR_INVALID_PARAMETER;
  for (int tries = 0; tries < 1000; ++tries) {
    HEV hev = fresh_handle();
    if (open_sems().count(hev)) continue;
    std::string name = os2::shared_name("sem", hev);
    int fd = os2::shared_create(name, 4096);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    SemBody* body;
    if (!map_body(fd, &body)) {
      os2::shared_release(fd, name);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    body->owner_pid = (uint32_t)getpid();
    body->shared = (flAttr & DC_SEM_SHARED) ? 1 : 0;
    body->posts.store(fState ? 1 : 0);
    body->magic = SEM_MAGIC;
    open_sems()[hev] = OpenSem{body, fd, 1};
    *phev = hev;
    return NO_ERROR;
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

extern "C" APIRET DosOpenEventSem(PCSZ pszName, PHEV phev) {
  if (!phev || pszName) return ERROR_INVALID_PARAMETER;
  HEV hev = *phev;
  if (hev == 0) return ERROR_INVALID_HANDLE;
  auto it = open_sems().find(hev);
  if (it != open_sems().end()) {
    if (it->second.opens == 0xFFFF) return ERROR_TOO_MANY_OPENS;
    ++it->second.opens;
    return NO_ERROR;
  }
  std::string name = os2::shared_name("sem", hev);
  int fd = os2::shared_open(name);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  SemBody* body;
  if (lseek(fd, 0, SEEK_END) < (off_t)sizeof(SemBody) || !map_body(fd, &body)) {
    os2::shared_release(fd, name);
    return ERROR_INVALID_HANDLE;
  }
  if (body->magic != SEM_MAGIC || (!body->shared && body->owner_pid != (uint32_t)getpid())) {
    munmap(body, sizeof(SemBody));
    os2::shared_release(fd, name);
    return ERROR_INVALID_HANDLE;
  }
  open_sems()[hev] = OpenSem{body, fd, 1};
  return NO_ERROR;
}

extern "C" APIRET DosCloseEventSem(HEV hev) {
  auto it = open_sems().find(hev);
  if (it == open_sems().end()) return ERROR_INVALID_HANDLE;
  if (--it->second.opens > 0) return NO_ERROR;
  munmap(it->second.body, sizeof(SemBody));
  os2::shared_release(it->second.fd, os2::shared_name("sem", hev));
  open_sems().erase(it);
  return NO_ERROR;
}

extern "C" APIRET DosPostEventSem(HEV hev) {
  SemBody* body = body_of(hev);
  if (!body) return ERROR_INVALID_HANDLE;
  uint32_t old = body->posts.load();
  do {
    if (old >= MAX_POSTS) return ERROR_TOO_MANY_POSTS;
  } while (!body->posts.compare_exchange_weak(old, old + 1));
  futex(&body->posts, FUTEX_WAKE, INT_MAX, nullptr);
  return old ? ERROR_ALREADY_POSTED : NO_ERROR;
}

extern "C" APIRET DosResetEventSem(HEV hev, PULONG pulPostCt) {
  SemBody* body = body_of(hev);
  if (!body) return ERROR_INVALID_HANDLE;
  if (!pulPostCt) return ERROR_INVALID_PARAMETER;
  uint32_t old = body->posts.exchange(0);
  *pulPostCt = old;
  return old ? NO_ERROR : ERROR_ALREADY_RESET;
}

extern "C" APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
  SemBody* body = body_of(hev);
  if (!body) return ERROR_INVALID_HANDLE;
  int64_t deadline = ulTimeout == SEM_INDEFINITE_WAIT ? -1 : now_ms() + ulTimeout;
  for (;;) {
    if (body->posts.load() != 0) return NO_ERROR;
    timespec wait{}, *timeout = nullptr;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return ERROR_TIMEOUT;
      wait.tv_sec = left / 1000;
      wait.tv_nsec = (left % 1000) * 1000000;
      timeout = &wait;
    }
    futex(&body->posts, FUTEX_WAIT, 0, timeout);
  }
}

extern "C" APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt) {
  SemBody* body = body_of(hev);
  if (!body) return ERROR_INVALID_HANDLE;
  if (!pulPostCt) return ERROR_INVALID_PARAMETER;
  *pulPostCt = body->posts.load();
  return NO_ERROR;
}
