// machine.h - the emulated DOS machine: where its tables lie and how it is
// made.
//
// The machine is made on first use (dos_machine), so a script that never
// touches an address, an interrupt, a port or asm pays nothing.  Its layout
// in the 1 MiB address space:
//
//   0000:0000  interrupt vector table; vector n points to the service stub
//              F000:n*8 until a script changes it
//   0040:0000  BIOS data area (equipment, memory size, keyboard flags, video
//              mode, columns, rows, cursor, timer ticks kept current)
//   0100       MCB 'M' and the parent (shell) PSP; its parent field names
//              itself, as a top-level shell's does
//   0111       MCB 'M' and the parent's environment block: the initial
//              environment, with room up to its capacity (TOLVA_ENV_SIZE
//              bytes rounded up to paragraphs, at most 65520; else 32 KiB,
//              or as much as the initial environment needs when that is
//              more), then a free block up to 1112
//   1112       MCB 'M' and this program's environment block (the initial
//              environment, a word 1 and the program's path)
//   1913       MCB 'Z' and this program's PSP (command tail at 80h, parent
//              link at 16h, environment segment at 2Ch); its block runs to
//              the end of conventional memory at A000 and holds the
//              emulated CPU's stack and the window area (2000 to 9FFF)
//   B800:0000  text video memory, 80x25 cells
//   F000:0000  service stubs ("int n; retf 2" for each n: code that chains
//              to an old vector reaches the service) and the code that
//              interrupt and asm return to
#pragma once

#include <cstdint>

constexpr uint16_t kParentPspSegment = 0x0101;
constexpr uint16_t kParentEnvSegment = 0x0112;
constexpr uint16_t kOwnEnvSegment = 0x1113;
constexpr uint16_t kOwnEnvParagraphs = 0x0800;
constexpr uint16_t kPspSegment = 0x1914;
constexpr uint16_t kMemoryTopSegment = 0xA000;
constexpr uint16_t kStackSegment = 0x1A00;
constexpr uint16_t kStackTop = 0x5FFE;
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kStubReturnOffset = 0x0800;  // "int n; hlt" run by interrupt()
constexpr uint16_t kAsmReturnOffset = 0x0810;   // hlt reached by asm's far return
constexpr uint32_t kBiosData = 0x400;           // linear address of 0040:0000

// Makes the machine when it does not exist yet.
void dos_machine();

// True once the machine has been made.
bool dos_machine_made();

// The capacity in bytes of the parent's environment block when the machine
// is made (read from TOLVA_ENV_SIZE and the initial environment).
uint32_t dos_parent_env_capacity();

// True when TOLVA_ENV_SIZE is not set and the host's initial environment
// alone is larger than any DOS environment block can be (65520 bytes): the
// block then cannot stand for the parent's environment, and writing back
// into it is left out instead of failing every run with message 113.
bool dos_parent_env_oversized();

// Brings the timer ticks and keyboard flags of the BIOS data area up to
// date (called when a script or emulated code reads them).
void dos_refresh_bios_data();

// Ticks since midnight of the host's local clock, 18.2 a second.
uint32_t dos_ticks_since_midnight();
