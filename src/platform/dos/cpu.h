// cpu.h - the emulated x86 processor (libx86emu) and the register pack of
// interrupts and far calls.
//
// interrupt() serves a vector that still points to its stub directly, with
// no processor run at all; a vector a script has changed (INT 21h 25h, or a
// poke into the table) runs the script's code on the emulated processor,
// which is made on first use.  Code running there reaches the same services
// with its own "int" instructions, and every memory and port access goes to
// the emulated address space and devices.  A processor exception whose
// vector was not changed ends the run with message 115 naming the address;
// a divide error (interrupt 0) runs the script's handler when it changed
// vector 0, and no division of emulated code is ever carried out on the
// host.
// An endless loop in emulated code ends as any script's does, by Ctrl-C.
#pragma once

#include <cstdint>

struct DosRegs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint16_t bp = 0, si = 0, di = 0, ds = 0, es = 0;
  uint16_t flags = 0x0202;
};

constexpr uint16_t kCarryFlag = 0x0001;
constexpr uint16_t kZeroFlag = 0x0040;

// Runs software interrupt `n` with the registers loaded and answers them
// as it leaves them (for 25h and 26h without the flags word they leave on
// the stack).
void dos_interrupt(uint8_t n, DosRegs& regs);

// A far call to the address value `address` with the registers loaded,
// returning when the code makes its far return to the caller.  SS:SP is the
// machine's own stack.
void dos_far_call(uint32_t address, DosRegs& regs);
