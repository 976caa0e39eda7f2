// memory.cpp - DosAllocMem, DosAllocSharedMem, DosGetSharedMem, DosFreeMem
// and DosQueryMem.
//
// Every memory object this process has is in one table, keyed by its base.
// Gettable shared objects live in the arena 0x1C000000-0x1FFF0000 at 64 KB
// boundaries; their addresses are claimed machine-wide by the exclusive
// creation of "tolva-os2.mem.<address>", so a getter can map the object at
// the very same address.  Shared objects are tiled in every process that
// has them, so 16-bit code reaches them by 16:16 pointers.  All memory is
// committed when allocated.
#include "platform/os2/os2.h"
#include "platform/os2/shared_file.h"
#include "platform/os2/tiles.h"

#include <cerrno>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t ARENA_FIRST = 0x1C000000;
constexpr uint32_t ARENA_END = 0x1FFF0000;
constexpr ULONG PAGE = 4096;

enum class Kind { PRIVATE, TILED, SHARED };

struct MemObject {
  ULONG size;  // whole pages
  ULONG flags;  // PAG_READ/WRITE/EXECUTE as asked
  Kind kind;
  int fd;  // shared only
};

std::map<uint32_t, MemObject> g_objects;

// A child made by fork has its parent's private memory (a copy) but none of
// its shared objects: their inherited descriptors share the parent's holds,
// so they are closed, not released, and their mappings dropped.
void forget_inherited_shared() {
  for (auto it = g_objects.begin(); it != g_objects.end();) {
    if (it->second.kind == Kind::SHARED) {
      munmap((void*)(uintptr_t)it->first, it->second.size);
      close(it->second.fd);
      it = g_objects.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<uint32_t, MemObject>& objects() {
  static bool hooked = pthread_atfork(nullptr, nullptr, forget_inherited_shared) == 0;
  (void)hooked;
  return g_objects;
}

int protection_of(ULONG flag) {
  int prot = PROT_NONE;
  if (flag & PAG_READ) prot |= PROT_READ;
  if (flag & PAG_WRITE) prot |= PROT_WRITE | PROT_READ;
  if (flag & PAG_EXECUTE) prot |= PROT_EXEC | PROT_READ;
  return prot;
}

constexpr ULONG ACCESS = PAG_READ | PAG_WRITE | PAG_EXECUTE;

// The object of which `pb` is the base, or of which it is a part.
std::map<uint32_t, MemObject>::iterator containing(uint32_t at) {
  auto& table = objects();
  auto it = table.upper_bound(at);
  if (it == table.begin()) return table.end();
  --it;
  if (at - it->first < it->second.size) return it;
  return table.end();
}

ULONG round_pages(ULONG cb) { return (cb + PAGE - 1) & ~(PAGE - 1); }

}  // namespace

extern "C" APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
  if (!ppb || cb == 0 || cb > 0x7FFFF000 || (flag & ACCESS) == 0 ||
      (flag & ~(ACCESS | PAG_COMMIT | OBJ_TILE)) != 0)
    return ERROR_INVALID_PARAMETER;
  ULONG size = round_pages(cb);
  void* p;
  Kind kind;
  if (flag & OBJ_TILE) {
    p = os2::tiled_alloc(size);
    if (p && protection_of(flag) != (PROT_READ | PROT_WRITE)) mprotect(p, size, protection_of(flag));
    kind = Kind::TILED;
  } else {
    p = mmap(nullptr, size, protection_of(flag), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
    kind = Kind::PRIVATE;
  }
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  objects()[(uint32_t)(uintptr_t)p] = MemObject{size, flag & ACCESS, kind, -1};
  *ppb = p;
  return NO_ERROR;
}

extern "C" APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag) {
  if (!ppb || pszName || cb == 0 || cb > ARENA_END - ARENA_FIRST || (flag & ACCESS) == 0 ||
      (flag & OBJ_GETTABLE) == 0 ||
      (flag & ~(ACCESS | PAG_COMMIT | OBJ_GETTABLE | OBJ_TILE)) != 0)
    return ERROR_INVALID_PARAMETER;
  ULONG size = round_pages(cb);
  for (uint32_t at = ARENA_FIRST; at + size <= ARENA_END; at += os2::TILE_SIZE) {
    if (containing(at) != objects().end()) continue;
    std::string name = os2::shared_name("mem", at);
    int fd = os2::shared_create(name, size);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    void* p = mmap((void*)(uintptr_t)at, size, protection_of(flag),
                   MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == MAP_FAILED || p != (void*)(uintptr_t)at) {
      // This address is taken in this process by something else.
      if (p != MAP_FAILED) munmap(p, size);
      os2::shared_release(fd, name);
      continue;
    }
    os2::tile_describe(at, size);
    objects()[at] = MemObject{size, flag & ACCESS, Kind::SHARED, fd};
    *ppb = p;
    return NO_ERROR;
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

extern "C" APIRET DosGetSharedMem(PVOID pb, ULONG flag) {
  uint32_t at = (uint32_t)(uintptr_t)pb;
  if ((flag & ACCESS) == 0 || (flag & ~ACCESS) != 0) return ERROR_INVALID_PARAMETER;
  if (at < ARENA_FIRST || at >= ARENA_END || at % os2::TILE_SIZE != 0) return ERROR_INVALID_ADDRESS;
  auto it = objects().find(at);
  if (it != objects().end()) return it->second.kind == Kind::SHARED ? NO_ERROR : ERROR_INVALID_ADDRESS;
  std::string name = os2::shared_name("mem", at);
  int fd = os2::shared_open(name);
  if (fd < 0) return ERROR_INVALID_ADDRESS;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end <= 0 || end > (off_t)(ARENA_END - at)) {
    os2::shared_release(fd, name);
    return ERROR_INVALID_ADDRESS;
  }
  ULONG size = (ULONG)end;
  void* p = mmap(pb, size, protection_of(flag), MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (p == MAP_FAILED || p != pb) {
    if (p != MAP_FAILED) munmap(p, size);
    os2::shared_release(fd, name);
    return ERROR_INVALID_ADDRESS;
  }
  os2::tile_describe(at, size);
  objects()[at] = MemObject{size, flag & ACCESS, Kind::SHARED, fd};
  return NO_ERROR;
}

extern "C" APIRET DosFreeMem(PVOID pb) {
  uint32_t at = (uint32_t)(uintptr_t)pb;
  auto it = objects().find(at);
  if (it == objects().end()) return ERROR_INVALID_ADDRESS;
  MemObject obj = it->second;
  objects().erase(it);
  switch (obj.kind) {
    case Kind::PRIVATE: munmap(pb, obj.size); break;
    case Kind::TILED: os2::tiled_free(pb, obj.size); break;
    case Kind::SHARED:
      os2::tile_forget(at, obj.size);
      munmap(pb, obj.size);
      os2::shared_release(obj.fd, os2::shared_name("mem", at));
      break;
  }
  return NO_ERROR;
}

extern "C" APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag) {
  if (!pcb || !pFlag) return ERROR_INVALID_PARAMETER;
  uint32_t at = (uint32_t)(uintptr_t)pb;
  auto it = containing(at);
  if (it == objects().end()) return ERROR_INVALID_ADDRESS;
  ULONG rest = it->second.size - (at - it->first);
  if (*pcb == 0 || *pcb > rest) *pcb = rest;
  ULONG flag = it->second.flags | PAG_COMMIT;
  if (at == it->first) flag |= PAG_BASE;
  if (it->second.kind == Kind::SHARED) flag |= PAG_SHARED;
  *pFlag = flag;
  return NO_ERROR;
}
