// procedure_calls.cpp - the 32-bit and 16-bit procedure calls
// (procedure_calls.h), in i386 assembly.
//
// Both calls link their saved stack pointer into bridge_saved_esp before
// pushing the arguments and take it back from there after the call, so no
// register needs to survive the procedure.
//
// A 16-bit call builds, on the flat stack, a frame F that the 16-bit thunk
// reaches through BP (16-bit procedures keep BP and SS):
//   F+0 flat return EIP   F+4 flat CS   F+8 flat SS
//   F+12 bytes the caller pops   F+16 F itself
// with the argument words below it.  The 32-bit code then enters the thunk
// with a far return; the thunk switches SS:SP to the 16:16 alias of the same
// stack (tile selector, low 16 bits), makes a 16-bit far call, pops the
// arguments when the caller is to, loads SS:ESP = flat SS : F and returns
// to 32-bit code with a 32-bit far return.  Register use at the thunk's
// entry: DX stack selector, SI stack offset, BP offset of F, DI:BX the
// procedure.
#include "pmbridge/procedure_calls.h"
#include "platform/os2/tiles.h"

static_assert(sizeof(void*) == 4, "tolva2pm is a 32-bit program");

extern "C" const char bridge_thunk16_start[];
extern "C" const char bridge_thunk16_end[];

extern "C" uint32_t bridge_thunk16() {
  static uint32_t far_address = 0;
  if (!far_address) {
    uint32_t base =
        os2::code16_load(bridge_thunk16_start, (size_t)(bridge_thunk16_end - bridge_thunk16_start));
    if (base) far_address = (uint32_t)os2::tile_selector(base) << 16;
  }
  return far_address;
}

asm(R"(
  .data
  .balign 4
  .globl bridge_saved_esp
bridge_saved_esp:
  .long 0

  .text
  .globl bridge_call32
  .type bridge_call32, @function
bridge_call32:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  pushfl
  pushl %ds
  pushl %es
  pushl %fs
  pushl %gs
  movl %esp, %ebp            # 40(%ebp) proc, 44 args, 48 n, 52 order
  pushl bridge_saved_esp
  movl %esp, bridge_saved_esp
  movl 48(%ebp), %ecx
  movl 44(%ebp), %esi
  # Keep the stack 16-byte aligned at the call.
  leal 0(,%ecx,4), %edx
  movl %esp, %eax
  subl %edx, %eax
  andl $-16, %eax
  addl %edx, %eax
  movl %eax, %esp
  cmpl $0, 52(%ebp)
  jne 2f
1:                           # right to left: argument 0 lowest
  testl %ecx, %ecx
  jz 4f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:                           # left to right: argument 0 pushed first
  xorl %edx, %edx
3:
  cmpl %ecx, %edx
  jae 4f
  pushl (%esi,%edx,4)
  incl %edx
  jmp 3b
4:
  movl 40(%ebp), %eax
  cld
  call *%eax
  movl bridge_saved_esp, %esp
  popl bridge_saved_esp
  popl %gs
  popl %fs
  popl %es
  popl %ds
  popfl
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size bridge_call32, .-bridge_call32

  .globl bridge_call16
  .type bridge_call16, @function
bridge_call16:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  pushfl
  pushl %ds
  pushl %es
  pushl %fs
  pushl %gs
  movl %esp, %ebp            # 40(%ebp) proc, 44 args, 48 n, 52 order, 56 pops, 60 thunk
  pushl bridge_saved_esp
  movl %esp, bridge_saved_esp
  # Fewer than 4096 bytes left in this tile: start at its lower boundary.
  movl %esp, %eax
  movzwl %ax, %edx
  cmpl $4096, %edx
  jae 1f
  andl $0xFFFF0000, %eax
1:
  movl %eax, %esp
  leal -20(%esp), %eax       # F
  pushl %eax                 # F+16
  movl 48(%ebp), %ecx
  addl %ecx, %ecx
  cmpl $0, 56(%ebp)
  jne 2f
  xorl %ecx, %ecx
2:
  pushl %ecx                 # F+12
  pushl %ss                  # F+8
  pushl %cs                  # F+4
  pushl $5f                  # F+0
  movl 40(%ebp), %ebx        # the procedure
  movl 60(%ebp), %edi        # the thunk
  movl 48(%ebp), %ecx
  movl 44(%ebp), %esi
  cmpl $0, 52(%ebp)
  jne 3f
7:                           # right to left
  testl %ecx, %ecx
  jz 4f
  decl %ecx
  pushw (%esi,%ecx,2)
  jmp 7b
3:                           # left to right
  xorl %edx, %edx
8:
  cmpl %ecx, %edx
  jae 4f
  pushw (%esi,%edx,2)
  incl %edx
  jmp 8b
4:
  movl %eax, %ebp
  movl %eax, %edx
  shrl $16, %edx
  shll $3, %edx
  orl $7, %edx               # DX: the stack tile's selector
  movl %esp, %esi
  andl $0xFFFF, %esi         # SI: the stack offset
  andl $0xFFFF, %ebp         # BP: the offset of F
  movl %edi, %eax
  shrl $16, %eax
  pushl %eax                 # thunk selector
  movzwl %di, %eax
  pushl %eax                 # thunk offset
  movl %ebx, %edi
  shrl $16, %edi             # DI: procedure selector
  andl $0xFFFF, %ebx         # BX: procedure offset
  lretl
5:
  movl bridge_saved_esp, %esp
  popl bridge_saved_esp
  popl %gs
  popl %fs
  popl %es
  popl %ds
  popfl
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size bridge_call16, .-bridge_call16

  .section .rodata
  .globl bridge_thunk16_start, bridge_thunk16_end
  .code16
bridge_thunk16_start:
  movw %dx, %ss
  movw %si, %sp
  pushw %cs
  pushw $(6f - bridge_thunk16_start)
  pushw %di
  pushw %bx
  lretw
6:
  addw 12(%bp), %sp
  shll $16, %edx
  movzwl %ax, %eax
  orl %edx, %eax             # EAX = DX:AX
  movw 8(%bp), %cx
  movl 16(%bp), %ebx
  movw %cx, %ss
  movl %ebx, %esp
  lretl
bridge_thunk16_end:
  .code32
  .text
)");
