// cpu.cpp - the emulated processor on libx86emu.
//
// One x86emu machine is made on first use.  Its memory and port accesses
// all go through our own handler into the emulated address space (windows
// included) and the emulated devices, never into host memory.  A run ends
// at a "hlt" the caller placed in the ROM segment: after "int n" for
// interrupt(), at the far-return address for asm.  A "hlt" anywhere else
// acts as a wait for the next interrupt and the run goes on.
//
// A divide error is interrupt 0 as on the real processor: the script's
// handler runs when it changed the vector, and otherwise the run ends with
// message 115.  libx86emu raises it as a restartable software interrupt,
// so that is how it is told from an "int 0" instruction.  Three divisions
// the library would carry out on the host and die of (AAM with 0, and a
// 16- or 32-bit IDIV of the lowest dividend, which no divisor can divide
// without overflow) are caught before the instruction runs and raised
// here in the same way; in protected mode, where the vector table is not
// ours to follow, such a fault ends the run with message 115.
#include "platform/dos/cpu.h"

#include <x86emu.h>

#include "driver/errors.h"
#include "platform/dos/machine.h"
#include "platform/dos/memory.h"
#include "platform/dos/services.h"

namespace {

x86emu_t* g_emu = nullptr;

unsigned memio(x86emu_t*, u32 addr, u32* val, unsigned type) {
  unsigned size = type & 0xFF;
  unsigned bytes = size == X86EMU_MEMIO_16 ? 2 : size == X86EMU_MEMIO_32 ? 4 : 1;
  switch (type & ~0xFFu) {
    case X86EMU_MEMIO_R:
    case X86EMU_MEMIO_X: {
      u32 v = 0;
      for (unsigned i = 0; i < bytes; ++i) v |= (u32)dos_read8(addr + i) << (8 * i);
      *val = v;
      return 0;
    }
    case X86EMU_MEMIO_W:
      for (unsigned i = 0; i < bytes; ++i) dos_write8(addr + i, (uint8_t)(*val >> (8 * i)));
      return 0;
    case X86EMU_MEMIO_I:
      if (bytes == 1)
        *val = dos_port_in8((uint16_t)addr);
      else if (bytes == 2)
        *val = dos_port_in16((uint16_t)addr);
      else
        *val = dos_port_in16((uint16_t)addr) | ((u32)dos_port_in16((uint16_t)(addr + 2)) << 16);
      return 0;
    case X86EMU_MEMIO_O:
      if (bytes == 1) {
        dos_port_out8((uint16_t)addr, (uint8_t)*val);
      } else {
        dos_port_out16((uint16_t)addr, (uint16_t)*val);
        if (bytes == 4) dos_port_out16((uint16_t)(addr + 2), (uint16_t)(*val >> 16));
      }
      return 0;
  }
  return 0;
}

void regs_from_emu(x86emu_t* e, DosRegs& r) {
  r.ax = e->x86.R_AX;
  r.bx = e->x86.R_BX;
  r.cx = e->x86.R_CX;
  r.dx = e->x86.R_DX;
  r.bp = e->x86.R_BP;
  r.si = e->x86.R_SI;
  r.di = e->x86.R_DI;
  r.ds = e->x86.R_DS;
  r.es = e->x86.R_ES;
  r.flags = (uint16_t)e->x86.R_FLG;
}

void regs_to_emu(x86emu_t* e, const DosRegs& r) {
  e->x86.R_EAX = r.ax;
  e->x86.R_EBX = r.bx;
  e->x86.R_ECX = r.cx;
  e->x86.R_EDX = r.dx;
  e->x86.R_EBP = r.bp;
  e->x86.R_ESI = r.si;
  e->x86.R_EDI = r.di;
  x86emu_set_seg_register(e, e->x86.R_DS_SEL, r.ds);
  x86emu_set_seg_register(e, e->x86.R_ES_SEL, r.es);
  e->x86.R_EFLG = (r.flags & 0x0FD5u) | 0x0002u;
}

bool vector_is_stub(uint8_t n) {
  return dos_read16(n * 4u) == n * 8u && dos_read16(n * 4u + 2) == kRomSegment;
}

// A vector of 0000:0000 points nowhere: it is served as a service the
// machine does not know, not run as the vector table's own bytes.
bool vector_is_null(uint8_t n) { return dos_read16(n * 4u) == 0 && dos_read16(n * 4u + 2) == 0; }

void serve(uint8_t n, DosRegs& r) {
  if (vector_is_null(n)) {
    r.ax = 1;
    r.flags |= kCarryFlag;
    return;
  }
  dos_service(n, r);
}

void push16(x86emu_t* e, uint16_t v) {
  e->x86.R_SP = (uint16_t)(e->x86.R_SP - 2);
  dos_write16(dos_linear(e->x86.R_SS, e->x86.R_SP), v);
}

// True for an interrupt the processor raised itself (an exception), false
// for an "int n" instruction.  libx86emu raises its divide error as a
// software interrupt that restarts the instruction.
bool is_exception(u8 num, unsigned type) {
  if ((type & 0xFF) != INTR_TYPE_SOFT) return true;
  return num == 0 && (type & INTR_MODE_RESTART);
}

[[noreturn]] void stop_at_fault(x86emu_t* e, unsigned num) {
  report_error(MSG_CPU_FAULT, num, (unsigned)e->x86.saved_cs, (unsigned)e->x86.saved_eip & 0xFFFF);
}

// Serves the interrupts of emulated code: the machine's own services for
// a vector that points to its stub (or for the stub's own "int"), the
// script's code (by the table) for a changed vector.
int intr(x86emu_t* e, u8 num, unsigned type) {
  bool from_stub = e->x86.saved_cs == kRomSegment && e->x86.saved_eip < 0x800;
  if (!from_stub && !vector_is_stub(num) && !vector_is_null(num)) return 0;  // through the table
  if (is_exception(num, type)) stop_at_fault(e, num);
  DosRegs r;
  regs_from_emu(e, r);
  serve(num, r);
  regs_to_emu(e, r);
  e->x86.R_EFLG = (e->x86.R_EFLG & ~0x0FD5u) | (r.flags & 0x0FD5u) | 0x0002u;
  if (num == 0x25 || num == 0x26) push16(e, (uint16_t)e->x86.R_FLG);
  return 1;
}

// The byte `i` places after CS:EIP.
uint8_t code_byte(x86emu_t* e, uint32_t i) {
  uint32_t ip = e->x86.R_EIP + i;
  if (!(e->x86.mode & _MODE_CODE32)) ip &= 0xFFFF;
  return dos_read8(e->x86.R_CS_BASE + ip);
}

bool is_prefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

// True when the instruction at CS:EIP is a division libx86emu would carry
// out on the host although it faults: AAM 0, or IDIV r/m16 (r/m32) with
// DX:AX = 80000000h (EDX:EAX = 8000000000000000h), whose quotient fits
// for no divisor at all.
bool host_unsafe_division(x86emu_t* e) {
  uint8_t op = code_byte(e, 0);
  if (op != 0xD4 && op != 0xF7 && !is_prefix(op)) return false;  // the common case
  bool data32 = e->x86.mode & _MODE_DATA32;
  uint32_t i = 0;
  // The library takes any number of prefixes; past a segment of them
  // there is no instruction to look at.
  for (; is_prefix(op); op = code_byte(e, ++i)) {
    if (i > 0xFFFF) return false;
    if (op == 0x66) data32 = !(e->x86.mode & _MODE_DATA32);
  }
  if (op == 0xD4) return code_byte(e, i + 1) == 0;
  if (op != 0xF7 || ((code_byte(e, i + 1) >> 3) & 7) != 7) return false;
  if (data32) return e->x86.R_EDX == 0x80000000u && e->x86.R_EAX == 0;
  return e->x86.R_DX == 0x8000 && e->x86.R_AX == 0;
}

// Runs before each instruction: a division the library cannot carry out
// becomes interrupt 0 here, as the processor makes it: FLAGS, CS and the
// address of the faulting instruction are pushed, IF and TF cleared, and
// the code goes on at the vector.  Stops the library's run (nonzero), so
// that the handler's first instruction is checked too.
int code_check(x86emu_t* e) {
  if (!host_unsafe_division(e)) return 0;
  if ((e->x86.R_CR0 & 1) || vector_is_stub(0) || vector_is_null(0)) stop_at_fault(e, 0);
  push16(e, (uint16_t)e->x86.R_FLG);
  push16(e, e->x86.R_CS);
  push16(e, e->x86.R_IP);
  e->x86.R_EFLG &= ~0x0300u;  // IF and TF
  uint16_t ip = dos_read16(0), cs = dos_read16(2);
  x86emu_set_seg_register(e, e->x86.R_CS_SEL, cs);
  e->x86.R_EIP = ip;
  return 1;
}

x86emu_t* emu() {
  if (!g_emu) {
    dos_machine();
    g_emu = x86emu_new(X86EMU_PERM_RWX, X86EMU_PERM_RW);
    x86emu_set_memio_handler(g_emu, memio);
    x86emu_set_intr_handler(g_emu, intr);
    x86emu_set_code_handler(g_emu, code_check);
  }
  return g_emu;
}

// Runs from CS:IP until the "hlt" at F000:stop.
void run_until(x86emu_t* e, uint16_t stop) {
  for (;;) {
    x86emu_run(e, 0);
    bool halted = e->x86.mode & _MODE_HALTED;
    e->x86.mode &= ~_MODE_HALTED;
    if (halted && e->x86.R_CS == kRomSegment && (uint16_t)(e->x86.R_IP - 1) == stop) return;
  }
}

void start(x86emu_t* e, const DosRegs& r, uint16_t cs, uint16_t ip) {
  regs_to_emu(e, r);
  x86emu_set_seg_register(e, e->x86.R_SS_SEL, kStackSegment);
  e->x86.R_ESP = kStackTop;
  x86emu_set_seg_register(e, e->x86.R_CS_SEL, cs);
  e->x86.R_EIP = ip;
}

}  // namespace

void dos_interrupt(uint8_t n, DosRegs& regs) {
  dos_machine();
  if (vector_is_stub(n) || vector_is_null(n)) {
    serve(n, regs);
    return;
  }
  x86emu_t* e = emu();
  dos_write8(dos_linear(kRomSegment, kStubReturnOffset + 1), n);
  start(e, regs, kRomSegment, kStubReturnOffset);
  run_until(e, kStubReturnOffset + 2);
  regs_from_emu(e, regs);
}

void dos_far_call(uint32_t address, DosRegs& regs) {
  x86emu_t* e = emu();
  start(e, regs, (uint16_t)(address >> 16), (uint16_t)address);
  push16(e, kRomSegment);
  push16(e, kAsmReturnOffset);
  run_until(e, kAsmReturnOffset);
  regs_from_emu(e, regs);
}
