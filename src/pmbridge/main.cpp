// main.cpp - tolva2pm: command line, start-up, message loop and shutdown.
//
//   tolva2pm 3 <block high> <block low> <semaphore high> <semaphore low>
//
// Any start-up failure ends the bridge silently, undoing what was done.
// The bridge runs on a 1 MB stack of tiled memory, so that 16-bit
// procedures can be called on a 16:16 alias of it.  The period of the
// liveness timer is 30 s unless TOLVA2PM_PROBE_MS sets it.
#include "pmbridge/bridge.h"

#include <cstdlib>
#include <ucontext.h>

namespace bridge {

namespace {

// A decimal number in the manner of atoi (leading white space, an optional
// sign, digits), wrapping around instead of overflowing.
uint32_t read_number(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + (uint32_t)(*text - '0');
  return negative ? 0u - v : v;
}

uint32_t read_pair(const char* high, const char* low) {
  return (read_number(high) << 16) | read_number(low);
}

void write_identity(BridgeState& s, HAB hab) {
  PTIB tib = nullptr;
  PPIB pib = nullptr;
  DosGetInfoBlocks(&tib, &pib);
  HSWITCH hsw = WinQuerySwitchHandle(s.frame, 0);
  SWCNTRL entry{};
  ULONG session = WinQuerySwitchEntry(hsw, &entry) == 0 ? entry.idSession : 0;
  auto put = [&](uint32_t at, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(s.block + at) = v; };
  put(AT_FRAME, s.frame);
  put(AT_ANCHOR, hab);
  put(AT_PID, pib ? pib->pib_ulpid : 0);
  put(AT_SWITCH, hsw);
  put(AT_SESSION, session);
}

}  // namespace

BridgeState& state() {
  static BridgeState s;
  return s;
}

ULONG probe_period_ms() {
  const char* text = getenv("TOLVA2PM_PROBE_MS");
  if (!text || !*text) return DEFAULT_PROBE_MS;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 86400000) return DEFAULT_PROBE_MS;
    v = v * 10 + (uint64_t)(*p - '0');
  }
  return v >= 1 && v <= 86400000 ? (ULONG)v : DEFAULT_PROBE_MS;
}

void run_bridge(int argc, char** argv) {
  BridgeState& s = state();
  if (argc != 6 || read_number(argv[1]) != PROTOCOL_VERSION) return;
  uint32_t block = read_pair(argv[2], argv[3]);
  HEV hev = read_pair(argv[4], argv[5]);
  if (block == 0 || hev == 0) return;

  if (DosOpenEventSem(nullptr, &hev) != NO_ERROR) return;
  s.hev = hev;
  void* at = reinterpret_cast<void*>((uintptr_t)block);
  ULONG size = 0xFFFFFFFF, flags = 0;
  if (DosGetSharedMem(at, PAG_READ | PAG_WRITE) != NO_ERROR) {
    DosCloseEventSem(hev);
    return;
  }
  if (DosQueryMem(at, &size, &flags) != NO_ERROR || size < AT_ARGS) {
    DosFreeMem(at);
    DosCloseEventSem(hev);
    return;
  }
  s.block = static_cast<uint8_t*>(at);
  s.block_size = size;

  HAB hab = WinInitialize(0);
  if (!hab) {
    DosFreeMem(at);
    DosCloseEventSem(hev);
    return;
  }
  HMQ hmq = WinCreateMsgQueue(hab, 0);
  if (!hmq) {
    WinTerminate(hab);
    DosFreeMem(at);
    DosCloseEventSem(hev);
    return;
  }
  ULONG create_flags = 0;
  HWND client = 0;
  if (WinRegisterClass(hab, "Tolva2PM", bridge_window, 0, 0))
    s.frame = WinCreateStdWindow(HWND_DESKTOP, 0, &create_flags, "Tolva2PM", "", 0, 0, 0, &client);
  if (!s.frame) {
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    DosFreeMem(at);
    DosCloseEventSem(hev);
    return;
  }
  write_identity(s, hab);
  DosPostEventSem(s.hev);
  WinStartTimer(hab, client, PROBE_TIMER, probe_period_ms());

  QMSG qmsg;
  while (WinGetMsg(hab, &qmsg, 0, 0, 0)) WinDispatchMsg(hab, &qmsg);

  WinDestroyWindow(s.frame);
  WinDestroyMsgQueue(hmq);
  WinTerminate(hab);
  DosFreeMem(at);
  if (s.hev) {
    DosPostEventSem(s.hev);
    DosCloseEventSem(s.hev);
  }
}

}  // namespace bridge

namespace {

int g_argc;
char** g_argv;

void bridge_entry() { bridge::run_bridge(g_argc, g_argv); }

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  // The stack is made before the command line is checked; it is private
  // memory that ends with the process and touches nothing shared.
  void* stack = nullptr;
  if (DosAllocMem(&stack, bridge::STACK_SIZE, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) !=
      NO_ERROR)
    return 0;
  ucontext_t main_context, bridge_context;
  getcontext(&bridge_context);
  bridge_context.uc_stack.ss_sp = stack;
  bridge_context.uc_stack.ss_size = bridge::STACK_SIZE;
  bridge_context.uc_link = &main_context;
  makecontext(&bridge_context, bridge_entry, 0);
  swapcontext(&main_context, &bridge_context);
  return 0;
}
