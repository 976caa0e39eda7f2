// requests.cpp - the bridge's window procedure: serving one request from
// the block, and the liveness probe on the timer.
//
// Requests whose operands would make the bridge read past the end of the
// block or overrun its stack (an argument list that does not fit in the
// block, more than 16384 32-bit or 1024 16-bit arguments) are not served:
// like a request with an unknown code they are left unanswered.  A module
// name that is not terminated inside the block is not looked up; its load
// fails with ERROR_FILENAME_EXCED_RANGE.
#include "pmbridge/bridge.h"
#include "pmbridge/procedure_calls.h"

#include <cstring>

namespace bridge {

namespace {

constexpr uint32_t MAX_ARGS32 = 16384;
constexpr uint32_t MAX_ARGS16 = 1024;

uint32_t get32(uint32_t at) {
  uint32_t v;
  std::memcpy(&v, state().block + at, 4);
  return v;
}

void put32(uint32_t at, uint32_t v) { std::memcpy(state().block + at, &v, 4); }

// True when `n` arguments of `width` bytes lie inside the block.
bool arguments_fit(uint32_t n, uint32_t width, uint32_t max) {
  return n <= max && AT_ARGS + (uint64_t)n * width <= state().block_size;
}

// A plain forward copy, four bytes at a time and then the rest.
void copy_forward(uint8_t* dest, const uint8_t* src, uint32_t count) {
  uint32_t i = 0;
  for (; count - i >= 4; i += 4) {
    uint32_t word;
    std::memcpy(&word, src + i, 4);
    std::memcpy(dest + i, &word, 4);
  }
  for (; i < count; ++i) dest[i] = src[i];
}

uint8_t* address(uint32_t linear) { return reinterpret_cast<uint8_t*>((uintptr_t)linear); }

// Serves the request in the block; false when it is not answered.
bool serve(uint32_t code) {
  BridgeState& s = state();
  switch (code) {
    case REQ_CALL32: {
      uint32_t n = get32(20);
      if (!arguments_fit(n, 4, MAX_ARGS32)) return false;
      const auto* args = reinterpret_cast<const uint32_t*>(s.block + AT_ARGS);
      put32(4, bridge_call32(get32(8), args, n, get32(12)));
      return true;
    }
    case REQ_CALL16: {
      uint32_t n = get32(20);
      if (!arguments_fit(n, 2, MAX_ARGS16)) return false;
      uint32_t thunk = bridge_thunk16();
      if (!thunk) return false;
      const auto* args = reinterpret_cast<const uint16_t*>(s.block + AT_ARGS);
      put32(4, bridge_call16(get32(8), args, n, get32(12), get32(16), thunk));
      return true;
    }
    case REQ_COPY:
      copy_forward(address(get32(4)), address(get32(8)), get32(12));
      return true;
    case REQ_FREE_MEM:
      DosFreeMem(address(get32(4)));
      return true;
    case REQ_LOAD_MODULE: {
      const char* name = reinterpret_cast<const char*>(s.block + 12);
      if (!std::memchr(name, 0, s.block_size - 12)) {
        put32(4, ERROR_FILENAME_EXCED_RANGE);
        return true;
      }
      char fail_name[100];
      put32(4, DosLoadModule(fail_name, sizeof fail_name, name,
                             reinterpret_cast<HMODULE*>(s.block + 8)));
      return true;
    }
    case REQ_FREE_MODULE:
      DosFreeModule(get32(4));
      return true;
    case REQ_QUERY_PROC: {
      uint32_t name = get32(16);
      put32(4, DosQueryProcAddr(get32(8), get32(12),
                                name ? reinterpret_cast<PCSZ>((uintptr_t)name) : nullptr,
                                reinterpret_cast<PFN*>(s.block + 20)));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

MRESULT bridge_window(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  BridgeState& s = state();
  if (msg == WM_BRIDGE_REQUEST && LONGFROMMP(mp1) == (ULONG)(uintptr_t)s.block) {
    s.busy = true;
    uint32_t code = get32(AT_CODE);
    if (code == REQ_QUIT) {
      WinPostMsg(s.frame, WM_QUIT, nullptr, nullptr);
      return MRFROMLONG(0);
    }
    if (!serve(code)) return MRFROMLONG(1);
    DosPostEventSem(s.hev);
    return MRFROMLONG(0);
  }
  if (msg == WM_TIMER && LONGFROMMP(mp1) == PROBE_TIMER) {
    if (!s.busy && s.hev) {
      // The client's semaphore dies with its last reference: if ours was the
      // last, the client has gone.
      HEV hev = s.hev;
      DosCloseEventSem(hev);
      if (DosOpenEventSem(nullptr, &hev) != NO_ERROR) {
        s.hev = 0;
        WinPostMsg(s.frame, WM_QUIT, nullptr, nullptr);
      }
    }
    s.busy = false;
    return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

}  // namespace bridge
