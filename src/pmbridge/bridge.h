// bridge.h - the request protocol of tolva2pm and the bridge's state.
//
// A client hands the bridge a gettable shared block and a shared event
// semaphore.  Each request is WM_BRIDGE_REQUEST posted to the bridge's
// client window with the block's address as its first parameter; operands
// and results travel in the block (32-bit little-endian fields), and the
// bridge posts the semaphore when a request is done.
#pragma once

#include "platform/os2/os2.h"

#include <cstdint>

namespace bridge {

constexpr ULONG PROTOCOL_VERSION = 3;
constexpr ULONG WM_BRIDGE_REQUEST = WM_USER + 23;  // 0x1017
constexpr ULONG PROBE_TIMER = 1;
constexpr ULONG DEFAULT_PROBE_MS = 30000;
constexpr ULONG STACK_SIZE = 0x100000;  // the bridge's own stack

enum RequestCode : uint32_t {
  REQ_CALL32 = 0,
  REQ_CALL16 = 1,
  REQ_COPY = 2,
  REQ_FREE_MEM = 3,
  REQ_QUIT = 4,
  REQ_LOAD_MODULE = 5,
  REQ_FREE_MODULE = 6,
  REQ_QUERY_PROC = 7,
};

// Field offsets in the block.
enum BlockField : uint32_t {
  AT_CODE = 0,
  AT_PID = 4,
  AT_SESSION = 8,
  AT_FRAME = 12,
  AT_SWITCH = 16,
  AT_ANCHOR = 20,
  AT_ARGS = 24,
};

// The one bridge of the process.
struct BridgeState {
  uint8_t* block = nullptr;
  ULONG block_size = 0;  // bytes of the block this process may touch
  HEV hev = 0;           // 0 once the client is known to be gone
  HWND frame = 0;
  bool busy = false;
};

BridgeState& state();

// The window procedure of the class "Tolva2PM".
MRESULT bridge_window(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// The liveness timer's period: TOLVA2PM_PROBE_MS when it holds a number of
// milliseconds from 1 to 86400000, else 30000.
ULONG probe_period_ms();

// Runs the bridge for argv; returns when it has ended.
void run_bridge(int argc, char** argv);

}  // namespace bridge
