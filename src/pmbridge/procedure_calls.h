// procedure_calls.h - calling a client's 32-bit or 16-bit procedure from
// the bridge with an argument list taken from the request block.
//
// Both calls save every register, the flags and the segment registers of
// the bridge and put them back afterwards, and they
// reset the stack pointer to its value before the arguments were pushed, so
// the bridge survives a procedure that clobbers registers or pops the wrong
// amount.  The direction flag is clear at the call.
#pragma once

#include <cstdint>

extern "C" {

// Pushes the `n` words of `args` (argument 0 at the lowest address when
// `left_to_right` is 0, pushed first otherwise) and calls the flat 32-bit
// procedure `proc`; the arguments are removed afterwards whether the caller
// or the procedure pops them.  Returns EAX.
uint32_t bridge_call32(uint32_t proc, const uint32_t* args, uint32_t n, uint32_t left_to_right);

// The same for the 16:16 procedure `proc16` with 16-bit words, made from
// the 16-bit code of the thunk at the 16:16 address `thunk16` on a 16:16
// stack: the tile of the current stack, or the tile below when fewer than
// 4096 bytes of it remain below the stack pointer.  With `caller_pops` the
// thunk removes the n words after the call.  The stack must be tiled
// memory, and n at most 1024.  Returns DX:AX as DX << 16 | AX.
uint32_t bridge_call16(uint32_t proc16, const uint16_t* args, uint32_t n, uint32_t left_to_right,
                       uint32_t caller_pops, uint32_t thunk16);

// The 16:16 address of the thunk for bridge_call16, copied into a 16-bit
// code segment on the first call; 0 when that segment cannot be made.
uint32_t bridge_thunk16();
}
