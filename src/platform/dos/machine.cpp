// machine.cpp - making the emulated DOS machine and keeping its BIOS data
// current.
//
// The command tail of this program's PSP is built from the process's own
// arguments (/proc/self/cmdline) the way the command text is: arguments
// joined by single spaces, an empty one or one holding white space in double
// quotes, cut to the 126 characters a PSP holds and ended by a carriage
// return.  The environment blocks hold the initial environment; entries that
// do not fit a block are left out of it.
#include "platform/dos/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "data/environment.h"
#include "platform/dos/memory.h"
#include "platform/dos/video.h"

namespace {

bool g_made = false;

constexpr uint32_t kDefaultEnvCapacity = 32768;
constexpr uint32_t kMaxEnvCapacity = 65520;  // 0FFFh paragraphs

void put16(uint8_t* ram, uint32_t lin, uint16_t v) {
  ram[lin] = (uint8_t)v;
  ram[lin + 1] = (uint8_t)(v >> 8);
}

void put_mcb(uint8_t* ram, uint16_t seg, char kind, uint16_t owner, uint16_t paras) {
  uint32_t lin = (uint32_t)seg << 4;
  ram[lin] = (uint8_t)kind;
  put16(ram, lin + 1, owner);
  put16(ram, lin + 3, paras);
}

// Bytes the initial environment takes in a block: each entry and its zero,
// then the closing zero.
uint32_t initial_env_bytes() {
  uint32_t n = 1;
  for (char* const* e = env_initial(); e && *e; ++e) n += (uint32_t)strlen(*e) + 1;
  return n;
}

// Copies the initial environment into the block at `seg` of `capacity`
// bytes; answers the bytes used (the closing zero included).
uint32_t fill_env(uint8_t* ram, uint16_t seg, uint32_t capacity) {
  uint32_t at = (uint32_t)seg << 4, used = 0;
  for (char* const* e = env_initial(); e && *e; ++e) {
    uint32_t n = (uint32_t)strlen(*e) + 1;
    if (used + n + 1 > capacity) continue;
    memcpy(ram + at + used, *e, n);
    used += n;
  }
  ram[at + used++] = 0;
  return used;
}

std::string command_tail() {
  std::string tail;
  FILE* f = fopen("/proc/self/cmdline", "rb");
  if (!f) return tail;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  size_t pos = all.find('\0');  // past argv[0]
  int k = 0;
  while (pos != std::string::npos && pos + 1 < all.size()) {
    size_t end = all.find('\0', pos + 1);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(pos + 1, end - pos - 1);
    if (k++) tail += ' ';
    if (arg.empty() || arg.find_first_of(" \t\n\r") != std::string::npos)
      tail += '"' + arg + '"';
    else
      tail += arg;
    pos = end;
  }
  if (tail.size() > 126) tail.resize(126);
  return tail;
}

std::string program_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "TOLVA";
  return std::string(buf, (size_t)n);
}

void make_psp(uint8_t* ram, uint16_t seg, uint16_t parent, uint16_t env) {
  uint32_t p = (uint32_t)seg << 4;
  ram[p] = 0xCD;  // int 20h
  ram[p + 1] = 0x20;
  put16(ram, p + 2, kMemoryTopSegment);
  put16(ram, p + 0x16, parent);
  put16(ram, p + 0x2C, env);
  put16(ram, p + 0x32, 20);  // handle table: 20 entries at PSP:18h
  put16(ram, p + 0x34, 0x18);
  put16(ram, p + 0x36, seg);
  for (int i = 0; i < 20; ++i) ram[p + 0x18 + i] = i < 5 ? (uint8_t)i : 0xFF;
  ram[p + 0x50] = 0xCD;  // int 21h; retf
  ram[p + 0x51] = 0x21;
  ram[p + 0x52] = 0xCB;
  ram[p + 0x81] = 0x0D;
}

}  // namespace

uint32_t dos_parent_env_capacity() {
  const char* size = getenv("TOLVA_ENV_SIZE");
  if (size && *size) {
    char* end;
    unsigned long n = strtoul(size, &end, 10);
    if (*end == 0 && n > 0) {
      if (n > kMaxEnvCapacity) n = kMaxEnvCapacity;
      return (uint32_t)((n + 15) & ~15ul);
    }
  }
  uint32_t need = (initial_env_bytes() + 15) & ~15u;
  if (need > kMaxEnvCapacity) need = kMaxEnvCapacity;
  return need > kDefaultEnvCapacity ? need : kDefaultEnvCapacity;
}

bool dos_parent_env_oversized() {
  const char* size = getenv("TOLVA_ENV_SIZE");
  return !(size && *size) && initial_env_bytes() > kMaxEnvCapacity;
}

bool dos_machine_made() { return g_made; }

uint32_t dos_ticks_since_midnight() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm lt;
  localtime_r(&t, &lt);
  double secs = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + tv.tv_usec / 1e6;
  return (uint32_t)(secs * 1193182.0 / 65536.0);
}

void dos_refresh_bios_data() {
  if (!g_made) return;
  uint8_t* ram = dos_ram();
  uint32_t t = dos_ticks_since_midnight();
  for (int i = 0; i < 4; ++i) ram[kBiosData + 0x6C + i] = (uint8_t)(t >> (8 * i));
}

void dos_machine() {
  if (g_made) return;
  g_made = true;
  uint8_t* ram = dos_ram();

  // Vectors and their stubs: "int n; retf 2" at F000:n*8, so the flags a
  // service sets reach a caller that chained to the old vector.
  uint32_t rom = (uint32_t)kRomSegment << 4;
  for (uint32_t n = 0; n < 256; ++n) {
    put16(ram, n * 4, (uint16_t)(n * 8));
    put16(ram, n * 4 + 2, kRomSegment);
    const uint8_t stub[8] = {0xCD, (uint8_t)n, 0xCA, 0x02, 0x00, 0x90, 0x90, 0x90};
    memcpy(ram + rom + n * 8, stub, 8);
  }
  ram[rom + kStubReturnOffset] = 0xCD;      // int n (n written per call)
  ram[rom + kStubReturnOffset + 2] = 0xF4;  // hlt
  ram[rom + kAsmReturnOffset] = 0xF4;
  memcpy(ram + rom + 0xFFF5, "12/25/26", 8);  // BIOS date
  ram[rom + 0xFFFE] = 0xFC;                   // model: AT

  // BIOS data area.
  put16(ram, kBiosData + 0x10, 0x0021);  // equipment: a diskette drive, 80x25 colour
  put16(ram, kBiosData + 0x13, 640);     // conventional memory in KiB
  put16(ram, kBiosData + 0x1A, 0x1E);    // empty keyboard buffer
  put16(ram, kBiosData + 0x1C, 0x1E);
  ram[kBiosData + 0x49] = 3;             // video mode 3
  put16(ram, kBiosData + 0x4A, 80);  // the console's own, when read
  put16(ram, kBiosData + 0x4C, 4096);
  put16(ram, kBiosData + 0x60, 0x0607);  // cursor shape
  put16(ram, kBiosData + 0x63, 0x3D4);   // CRT controller port
  ram[kBiosData + 0x84] = 24;
  put16(ram, kBiosData + 0x85, 16);      // character height
  dos_refresh_bios_data();

  // The parent shell: PSP, environment block with its room, a free block.
  uint32_t capacity = dos_parent_env_capacity();
  uint16_t env_paras = (uint16_t)(capacity >> 4);
  put_mcb(ram, kParentPspSegment - 1, 'M', kParentPspSegment, 0x10);
  make_psp(ram, kParentPspSegment, kParentPspSegment, kParentEnvSegment);
  put_mcb(ram, kParentEnvSegment - 1, 'M', kParentPspSegment, env_paras);
  fill_env(ram, kParentEnvSegment, capacity);
  uint16_t free_mcb = (uint16_t)(kParentEnvSegment + env_paras);
  if (free_mcb < kOwnEnvSegment - 1)
    put_mcb(ram, free_mcb, 'M', 0, (uint16_t)(kOwnEnvSegment - 1 - free_mcb - 1));

  // This program: environment block, then its PSP and memory.
  put_mcb(ram, kOwnEnvSegment - 1, 'M', kPspSegment, kOwnEnvParagraphs);
  uint32_t own_cap = (uint32_t)kOwnEnvParagraphs << 4;
  std::string path = program_path();
  if (path.size() > 255) path.resize(255);
  uint32_t used = fill_env(ram, kOwnEnvSegment, own_cap - 3 - (uint32_t)path.size());
  uint32_t at = ((uint32_t)kOwnEnvSegment << 4) + used;
  put16(ram, at, 1);
  memcpy(ram + at + 2, path.c_str(), path.size() + 1);
  put_mcb(ram, kPspSegment - 1, 'Z', kPspSegment, (uint16_t)(kMemoryTopSegment - kPspSegment));
  make_psp(ram, kPspSegment, kParentPspSegment, kOwnEnvSegment);
  std::string tail = command_tail();
  uint32_t psp = (uint32_t)kPspSegment << 4;
  ram[psp + 0x80] = (uint8_t)tail.size();
  memcpy(ram + psp + 0x81, tail.data(), tail.size());
  ram[psp + 0x81 + tail.size()] = 0x0D;
}
