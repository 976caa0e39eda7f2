// test_module.cpp - a module for the bridge's tests, loaded by tolva2pm.
//
// 32-bit procedures in the 32-bit system convention (right to left, caller
// pops), stdcall (right to left, callee pops) and the 16-bit system
// convention (left to right, callee pops); one that breaks the register
// conventions; helpers that allocate and query memory in the bridge; and a
// block of genuine 16-bit code.  Results are chosen so that a wrong order
// or a wrong half shows.  Ordinal 1 is Sub32, ordinal 2 is PAIR16.
#include "platform/os2/os2.h"

#include <alloca.h>
#include <ctime>
#include <dlfcn.h>

extern "C" {

__attribute__((cdecl)) int32_t Sub32(int32_t a, int32_t b) { return a - b; }
__attribute__((stdcall)) int32_t Sub32Std(int32_t a, int32_t b) { return a - b; }
__attribute__((cdecl)) int32_t Digits6(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                                       int32_t f) {
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f;
}
__attribute__((cdecl)) int32_t Seven() { return 7; }

// Memory of the bridge's own, for copies and frees.
__attribute__((cdecl)) uint32_t AllocPrivate(uint32_t size) {
  void* p = nullptr;
  if (DosAllocMem(&p, size, PAG_READ | PAG_WRITE | PAG_COMMIT) != NO_ERROR) return 0;
  return (uint32_t)(uintptr_t)p;
}
__attribute__((cdecl)) uint32_t QueryMem(uint32_t address) {
  ULONG size = 0, flags = 0;
  return DosQueryMem((PVOID)(uintptr_t)address, &size, &flags);
}
__attribute__((cdecl)) uint32_t SleepMs(uint32_t ms) {
  timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
  return ms;
}

int32_t ORDINAL_1(int32_t, int32_t) __attribute__((alias("Sub32")));
}

namespace {

// The bridge's own 16-bit call, found in the program that loaded us.
typedef uint32_t (*Call16)(uint32_t, const uint16_t*, uint32_t, uint32_t, uint32_t, uint32_t);
Call16 g_call16;
uint32_t g_thunk16;

// Calls the 16-bit procedure `stack16` (which returns SS:SP) through the
// bridge's own call, `depth` bytes further down the stack; `*here` gets the
// lowest address of this frame, a little above the stack pointer of the call.
__attribute__((noinline)) uint32_t stack_at(uint32_t depth, uint32_t stack16, uint32_t* here) {
  volatile char* pad = static_cast<volatile char*>(alloca(depth + 16));
  pad[0] = 0;
  *here = (uint32_t)(uintptr_t)pad;
  return g_call16(stack16, nullptr, 0, 0, 0, g_thunk16);
}

}  // namespace

// Checks, from inside the bridge, where the 16-bit stack of a call lies
// for stack pointers all over a 64 KB tile: in the caller's tile with its
// offset, or at the top of the tile below when fewer than 4096 bytes of the
// caller's tile remained.  Returns 0, or the number of the first broken
// rule.
extern "C" __attribute__((cdecl)) uint32_t CheckStackTiles(uint32_t stack16) {
  g_call16 = reinterpret_cast<Call16>(dlsym(RTLD_DEFAULT, "bridge_call16"));
  auto thunk = reinterpret_cast<uint32_t (*)()>(dlsym(RTLD_DEFAULT, "bridge_thunk16"));
  if (!g_call16 || !thunk || !(g_thunk16 = thunk())) return 1;
  bool saw_same = false, saw_below = false;
  for (uint32_t depth = 0; depth < 0x11000; depth += 97) {
    uint32_t here;
    uint32_t r = stack_at(depth, stack16, &here);
    uint32_t ss = r >> 16, sp = r & 0xFFFF;
    uint32_t tile = ss >> 3, caller_tile = here >> 16, offset = here & 0xFFFF;
    if ((ss & 7) != 7) return 2;
    if (offset < 512 || offset > 0xFE00) continue;  // too near a boundary to judge
    if (tile == caller_tile) {
      saw_same = true;
      if (offset < 4096 || sp < 4096 - 64 || sp > offset) return 3;
    } else if (tile + 1 == caller_tile) {
      saw_below = true;
      // Frame of five words below the boundary, then the far return.
      if (offset > 4096 + 256 || sp != 0x10000 - 20 - 4) return 4;
    } else {
      return 5;
    }
  }
  return saw_same && saw_below ? 0 : 6;
}

asm(R"(
  .text
  # Left to right, callee pops: b was pushed last, so it is nearest.
  .globl Sub32Pascal
  .type Sub32Pascal, @function
Sub32Pascal:
  movl 8(%esp), %eax
  subl 4(%esp), %eax
  ret $8
  .size Sub32Pascal, .-Sub32Pascal

  # Clobbers every register the conventions say to keep, empties ES and GS
  # (the thread's own segment) and sets the direction flag, then returns
  # 0x5EED (right to left, caller pops).
  .globl Clobber32
  .type Clobber32, @function
Clobber32:
  xorl %eax, %eax
  movw %ax, %es
  movw %ax, %gs
  movl $0x11111111, %ebx
  movl $0x22222222, %esi
  movl $0x33333333, %edi
  movl $0x44444444, %ebp
  std
  movl $0x5EED, %eax
  ret
  .size Clobber32, .-Clobber32

  # 16-bit code, entered through its tiled copy.
  .globl OS2_CODE16_START, OS2_CODE16_END, PAIR16, PAIR16C, SEGS16, STACK16, PEEK16, ORDINAL_2
  .code16
OS2_CODE16_START:
  # PAIR16(a, b), left to right, callee pops: DX = a, AX = b.
PAIR16:
ORDINAL_2:
  pushw %bp
  movw %sp, %bp
  movw 8(%bp), %dx
  movw 6(%bp), %ax
  popw %bp
  lretw $4
  # PAIR16C(a, b), right to left, caller pops: DX = a, AX = b.
PAIR16C:
  pushw %bp
  movw %sp, %bp
  movw 6(%bp), %dx
  movw 8(%bp), %ax
  popw %bp
  lretw
  # SEGS16(): DX = SS, AX = CS.
SEGS16:
  movw %ss, %dx
  movw %cs, %ax
  lretw
  # PEEK16(far pointer), right to left, caller pops: DX:AX = the 32-bit
  # word it points to.
PEEK16:
  pushw %bp
  movw %sp, %bp
  lesw 6(%bp), %bx
  movw %es:(%bx), %ax
  movw %es:2(%bx), %dx
  popw %bp
  lretw
  # STACK16(): DX = SS, AX = SP at entry.
STACK16:
  movw %ss, %dx
  movw %sp, %ax
  lretw
OS2_CODE16_END:
  .code32
)");
