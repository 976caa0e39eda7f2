// services.h - the BIOS and DOS services the interpreter answers from host
// facilities, and the emulated I/O ports.
#pragma once

#include <cstdint>

#include "platform/dos/cpu.h"

// Serves interrupt `n` on the registers.  A service the machine does not
// answer returns with the carry flag set and AX = 1; registers a service
// does not answer in keep what was loaded.
void dos_service(uint8_t n, DosRegs& regs);

// Port input and output over the emulated devices; unknown ports read FFh
// and ignore writes.
uint8_t dos_port_in8(uint16_t port);
uint16_t dos_port_in16(uint16_t port);
void dos_port_out8(uint16_t port, uint8_t value);
void dos_port_out16(uint16_t port, uint16_t value);
