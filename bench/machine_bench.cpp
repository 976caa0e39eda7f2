// Benchmarks of the emulated DOS machine: an interrupt served by the
// machine, one that runs a script's handler on the emulated processor, and
// a loop of about a million emulated instructions.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/dos/cpu.h"
#include "platform/dos/machine.h"
#include "platform/dos/memory.h"

namespace {

constexpr uint16_t kCodeSegment = 0x3000;

void put_code(const uint8_t* code, size_t n) { memcpy(dos_ram() + (kCodeSegment << 4), code, n); }

void BM_InterruptServed(benchmark::State& st) {
  dos_machine();
  for (auto _ : st) {
    DosRegs r;
    r.ax = 0x3000;
    dos_interrupt(0x21, r);
    benchmark::DoNotOptimize(r.ax);
  }
}
BENCHMARK(BM_InterruptServed);

void BM_InterruptHandler(benchmark::State& st) {
  dos_machine();
  const uint8_t handler[] = {0xB8, 0x42, 0x42, 0xCF};  // mov ax, 4242h; iret
  put_code(handler, sizeof handler);
  dos_write16(0x60 * 4, 0);
  dos_write16(0x60 * 4 + 2, kCodeSegment);
  for (auto _ : st) {
    DosRegs r;
    dos_interrupt(0x60, r);
    benchmark::DoNotOptimize(r.ax);
  }
}
BENCHMARK(BM_InterruptHandler);

// mov dx, 8; outer: mov cx, 65535; inner: loop inner; dec dx; jnz outer; retf
// = 8 * (65535 + 3) + 2 instructions, about 524,000 iterations of "loop"
// and as many instructions again for a million with the add below:
// inner: add ax, 1; loop inner  (two instructions per round)
void BM_AsmMillionInstructions(benchmark::State& st) {
  dos_machine();
  const uint8_t code[] = {0xBA, 0x08, 0x00,        // mov dx, 8
                          0xB9, 0xFF, 0xFF,        // mov cx, 65535
                          0x83, 0xC0, 0x01,        // add ax, 1
                          0xE2, 0xFB,              // loop -5
                          0x4A,                    // dec dx
                          0x75, 0xF5,              // jnz -11
                          0xCB};                   // retf
  put_code(code, sizeof code);
  for (auto _ : st) {
    DosRegs r;
    dos_far_call((uint32_t)kCodeSegment << 16, r);
    benchmark::DoNotOptimize(r.ax);
  }
  st.SetItemsProcessed(st.iterations() * (8 * (2 * 65535 + 3) + 2));
}
BENCHMARK(BM_AsmMillionInstructions)->Unit(benchmark::kMillisecond);

}  // namespace
