// ports.cpp - the emulated I/O devices.
//
//   60h, 64h    keyboard controller: no scan code waiting (60h reads 0),
//               status 1Ch (self test passed, keyboard not inhibited)
//   40h-43h     timer: counter 0 counts down at 1.193182 MHz from the host's
//               monotonic clock; 43h latches it (read low byte, then high)
//   70h, 71h    CMOS clock: 70h selects a register, 71h reads the current
//               time and date in BCD, 24-hour mode, update never in progress
//   3D4h, 3D5h  CRT controller: registers 0Eh/0Fh are the cursor position,
//               kept in step with the BIOS data area's cursor
//   3DAh        status: the retrace bits toggle on every read, so loops that
//               wait for a retrace end
// Every other port reads FFh and ignores writes; nothing reaches the host's
// hardware.
#include <ctime>

#include "platform/dos/machine.h"
#include "platform/dos/memory.h"
#include "platform/dos/services.h"
#include "platform/dos/video.h"

namespace {

uint8_t g_cmos_index = 0;
uint8_t g_crtc_index = 0;
uint8_t g_status = 0;
bool g_pit_high = false;  // next counter read gives the high byte
uint16_t g_pit_latch = 0;
bool g_pit_latched = false;

uint8_t bcd(int v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

uint16_t pit_counter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long ticks = (unsigned long long)ts.tv_sec * 1193182ull + (unsigned long long)ts.tv_nsec * 1193182ull / 1000000000ull;
  return (uint16_t)(0xFFFF - (ticks & 0xFFFF));
}

uint8_t cmos(uint8_t reg) {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  switch (reg) {
    case 0x00: return bcd(lt.tm_sec);
    case 0x02: return bcd(lt.tm_min);
    case 0x04: return bcd(lt.tm_hour);
    case 0x06: return bcd(lt.tm_wday + 1);
    case 0x07: return bcd(lt.tm_mday);
    case 0x08: return bcd(lt.tm_mon + 1);
    case 0x09: return bcd(year % 100);
    case 0x0A: return 0x26;
    case 0x0B: return 0x02;
    case 0x0C: return 0x00;
    case 0x0D: return 0x80;
    case 0x32: return bcd(year / 100);
    default: return 0x00;
  }
}

// The cursor of page 0 as a CRT controller address.
uint16_t crtc_cursor() {
  uint16_t cols = dos_read16(kBiosData + 0x4A);
  uint8_t col = dos_read8(kBiosData + 0x50), row = dos_read8(kBiosData + 0x51);
  return (uint16_t)(row * cols + col);
}

void set_crtc_cursor(uint16_t at) {
  uint16_t cols = dos_read16(kBiosData + 0x4A);
  if (!cols) return;
  dos_write8(kBiosData + 0x50, (uint8_t)(at % cols));
  dos_write8(kBiosData + 0x51, (uint8_t)(at / cols));
}

}  // namespace

uint8_t dos_port_in8(uint16_t port) {
  dos_machine();
  switch (port) {
    case 0x60: return 0x00;
    case 0x64: return 0x1C;
    case 0x40: {
      uint16_t v = g_pit_latched ? g_pit_latch : pit_counter();
      if (!g_pit_high) {
        if (!g_pit_latched) g_pit_latch = v;
        g_pit_latched = true;
        g_pit_high = true;
        return (uint8_t)v;
      }
      g_pit_high = false;
      g_pit_latched = false;
      return (uint8_t)(v >> 8);
    }
    case 0x71: return cmos(g_cmos_index);
    case 0x3D4: return g_crtc_index;
    case 0x3D5:
      if (g_crtc_index == 0x0E) return (uint8_t)(crtc_cursor() >> 8);
      if (g_crtc_index == 0x0F) return (uint8_t)crtc_cursor();
      return 0x00;
    case 0x3DA:
      g_status ^= 0x09;
      return g_status;
    default: return 0xFF;
  }
}

uint16_t dos_port_in16(uint16_t port) {
  uint8_t low = dos_port_in8(port);
  return (uint16_t)(low | (dos_port_in8((uint16_t)(port + 1)) << 8));
}

void dos_port_out8(uint16_t port, uint8_t value) {
  dos_machine();
  switch (port) {
    case 0x43:
      if ((value & 0x30) == 0) {  // latch counter (of counter 0)
        g_pit_latch = pit_counter();
        g_pit_latched = true;
        g_pit_high = false;
      }
      break;
    case 0x70: g_cmos_index = value & 0x7F; break;
    case 0x3D4: g_crtc_index = value; break;
    case 0x3D5:
      if (g_crtc_index == 0x0E) set_crtc_cursor((uint16_t)((crtc_cursor() & 0x00FF) | (value << 8)));
      if (g_crtc_index == 0x0F) set_crtc_cursor((uint16_t)((crtc_cursor() & 0xFF00) | value));
      break;
    default: break;
  }
}

void dos_port_out16(uint16_t port, uint16_t value) {
  dos_port_out8(port, (uint8_t)value);
  dos_port_out8((uint16_t)(port + 1), (uint8_t)(value >> 8));
}
