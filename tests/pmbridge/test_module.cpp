// test_module.cpp - a module for the bridge's tests, loaded by tolva2pm.
//
// 32-bit procedures in the 32-bit system convention (right to left, caller
// pops), stdcall (right to left, callee pops) and the 16-bit system
// convention (left to right, callee pops); one that breaks the register
// conventions; helpers that allocate and query memory in the bridge; and a
// block of genuine 16-bit code.  Results are chosen so that a wrong order
// or a wrong half shows.  Ordinal 1 is Sub32, ordinal 2 is PAIR16.
#include "platform/os2/os2.h"

#include <ctime>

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

  # Clobbers every register the conventions say to keep, and sets the
  # direction flag, then returns 0x5EED (right to left, caller pops).
  .globl Clobber32
  .type Clobber32, @function
Clobber32:
  movl $0x11111111, %ebx
  movl $0x22222222, %esi
  movl $0x33333333, %edi
  movl $0x44444444, %ebp
  std
  movl $0x5EED, %eax
  ret
  .size Clobber32, .-Clobber32

  # 16-bit code, entered through its tiled copy.
  .globl OS2_CODE16_START, OS2_CODE16_END, PAIR16, PAIR16C, SEGS16, ORDINAL_2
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
OS2_CODE16_END:
  .code32
)");
