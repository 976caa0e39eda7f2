// windows.cpp - anchor block, message queue, window classes, standard
// windows, posting, the message loop and timers (PMWIN).
//
// A window handle is (owner process id << 10) | slot, slot 1-1023, so a
// poster in any process knows where to send.  The queue of a process is an
// abstract-socket datagram endpoint "tolva-os2/pm/<pid>": WinPostMsg sends
// one datagram per message without waiting (FALSE when the queue is gone or
// full).  The receiver takes only datagrams whose kernel-attested sender is
// of its own user and that name one of its live windows.  Timers are kept
// here and turn into WM_TIMER when WinGetMsg finds no message waiting, at
// most one per period, as on OS/2.
#include "platform/os2/os2.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Process 1234 and slot 3 give 1234 * 1024 + 3 = 1263619. The 22 bits left for the process id hold
// any id Linux gives out.
constexpr ULONG SLOT_BITS = 10;
constexpr ULONG SLOT_COUNT = 1u << SLOT_BITS;
constexpr uint32_t MSG_MAGIC = 0x4D4D5154;  // "TQMM"

struct Datagram {
  uint32_t magic;
  uint32_t hwnd;
  uint32_t msg;
  uint32_t mp1;
  uint32_t mp2;
};

// A window copies the procedure when it is created, so registering a class again changes only
// windows made later.
struct WindowClass {
  std::string name;
  PFNWP proc;
};

// One slot of the window table. Assigning Window{} frees it; slot 0 is never used, so a handle
// with slot 0 is invalid.
struct Window {
  bool alive = false;
  PFNWP proc = nullptr;  // nullptr: default processing only
  HWND parent = 0;
  ULONG id = 0;
};

// due_ms is on the now_ms clock and 64 bits wide, so comparing due times does not suffer from the
// wrap of a 32-bit millisecond count.
struct Timer {
  HWND hwnd;
  ULONG id;
  ULONG period_ms;
  int64_t due_ms;
};

// All state of this process's PM layer. A zero hab or hmq means there is no anchor block or queue,
// and sock is -1 exactly while hmq is 0.
struct PmState {
  HAB hab = 0;
  HMQ hmq = 0;
  int sock = -1;
  std::vector<WindowClass> classes;
  Window windows[SLOT_COUNT];
  std::vector<Timer> timers;
  std::deque<QMSG> pending;  // read but not yet taken (filters)
  HSWITCH hswitch = 0;
  HWND switch_hwnd = 0;
};

PmState g_pm;

// A child made by fork has no anchor block, queue or windows: they are its
// parent's.
void forget_inherited_pm() {
  // This closes only the child's copy of the descriptor; the parent's queue stays open.
  if (g_pm.sock >= 0) close(g_pm.sock);
  // Destroying and rebuilding the object in place frees the inherited containers and puts every
  // handle back to 0, while the address that pm() returns stays the same.
  g_pm.~PmState();
  new (&g_pm) PmState();
}

// The functions here reach the state through this call, so the fork hook is registered, once,
// before the state is first used.
PmState& pm() {
  static bool hooked = pthread_atfork(nullptr, nullptr, forget_inherited_pm) == 0;
  (void)hooked;
  return g_pm;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The first byte of sun_path stays zero, which makes the name abstract. In such a name every byte
// within the length counts, so the length must cover only the bytes used: for process 1234 that is
// 2 + 1 + 17 = 20. Sender and receiver both build the address here and so agree on it.
socklen_t queue_address(uint32_t pid, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int n = snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "tolva-os2/pm/%u", (unsigned)pid);
  return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n);
}

uint32_t owner_of(HWND hwnd) { return hwnd >> SLOT_BITS; }
ULONG slot_of(HWND hwnd) { return hwnd & (SLOT_COUNT - 1); }
uint32_t own_pid() { return (uint32_t)getpid(); }

// The window `hwnd` when it is a live window of this process.
Window* own_window(HWND hwnd) {
  // Slot and owner are checked before the table is read; the slot mask keeps the index below
  // SLOT_COUNT.
  if (owner_of(hwnd) != own_pid() || slot_of(hwnd) == 0) return nullptr;
  Window* w = &pm().windows[slot_of(hwnd)];
  return w->alive ? w : nullptr;
}

HWND handle_of(ULONG slot) { return (own_pid() << SLOT_BITS) | slot; }

// A zero filter fits every window, and a range of 0 to 0 fits every message; otherwise both ends
// of the range are included. WinGetMsg applies the same test to queued messages and to timers.
bool matches(const QMSG& m, HWND filter, ULONG first, ULONG last) {
  if (filter && m.hwnd != filter) return false;
  if (first == 0 && last == 0) return true;
  return m.msg >= first && m.msg <= last;
}

// Reads one datagram into `out`; false when it was not acceptable.
bool receive(QMSG* out) {
  Datagram d{};
  char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{&d, sizeof d};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = recvmsg(pm().sock, &mh, MSG_DONTWAIT);
  // A failed read (n is -1) is turned down here like a short datagram. A datagram refused here or
  // below has already left the socket, so it is simply dropped.
  if (n != (ssize_t)sizeof d || d.magic != MSG_MAGIC) return false;
  bool same_user = false;
  // The kernel attaches the credentials because WinCreateMsgQueue sets SO_PASSCRED. Without them
  // same_user stays false and the message is refused.
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      same_user = cred.uid == geteuid();
    }
  }
  if (!same_user || !own_window(d.hwnd)) return false;
  *out = QMSG{};
  out->hwnd = d.hwnd;
  out->msg = d.msg;
  out->mp1 = MPFROMLONG(d.mp1);
  out->mp2 = MPFROMLONG(d.mp2);
  // The time is that of reading, not of posting, since the datagram carries none.
  out->time = (ULONG)now_ms();
  return true;
}

// WM_DESTROY is sent while the slot is still live, so the procedure can use its own handle. Timers
// go afterwards, which also catches one started during WM_DESTROY.
void destroy_one(ULONG slot) {
  PmState& s = pm();
  HWND hwnd = handle_of(slot);
  Window& w = s.windows[slot];
  if (w.proc) w.proc(hwnd, WM_DESTROY, nullptr, nullptr);
  w = Window{};
  // The index moves on only when nothing was erased, because erasing shifts the next timer into
  // place i.
  for (size_t i = 0; i < s.timers.size();)
    if (s.timers[i].hwnd == hwnd)
      s.timers.erase(s.timers.begin() + (long)i);
    else
      ++i;
  if (s.switch_hwnd == hwnd) s.switch_hwnd = 0;
}

}  // namespace

extern "C" HAB WinInitialize(ULONG flOptions) {
  PmState& s = pm();
  // Process 1234 (0x4D2) gets 0x04D20001, and its queue handle is one more, 0x04D20002. The low
  // half keeps the handle from being 0; a repeated call returns the same one.
  if (!s.hab) s.hab = ((own_pid() & 0xFFFF) << 16) | 1;
  return s.hab;
}

extern "C" BOOL WinTerminate(HAB hab) {
  PmState& s = pm();
  if (!hab || hab != s.hab) return FALSE;
  // Windows go first, while the anchor block and queue still exist for the procedures that receive
  // WM_DESTROY.
  for (ULONG slot = 1; slot < SLOT_COUNT; ++slot)
    if (s.windows[slot].alive) destroy_one(slot);
  if (s.hmq) WinDestroyMsgQueue(s.hmq);
  s.classes.clear();
  s.hab = 0;
  return TRUE;
}

extern "C" HMQ WinCreateMsgQueue(HAB hab, LONG cmsg) {
  PmState& s = pm();
  if (!hab || hab != s.hab || s.hmq) return NULLHANDLE;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NULLHANDLE;
  int on = 1;
  sockaddr_un addr;
  socklen_t len = queue_address(own_pid(), &addr);
  // Credentials are switched on before the name is bound, so no message can arrive without them.
  // The bind fails if the name is already in use.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, (sockaddr*)&addr, len) != 0) {
    close(fd);
    return NULLHANDLE;
  }
  s.sock = fd;
  s.hmq = s.hab + 1;
  return s.hmq;
}

extern "C" BOOL WinDestroyMsgQueue(HMQ hmq) {
  PmState& s = pm();
  if (!hmq || hmq != s.hmq) return FALSE;
  // Closing the socket frees its abstract name and discards unread datagrams. Later posts to this
  // process fail until a new queue is created.
  close(s.sock);
  s.sock = -1;
  s.hmq = 0;
  s.pending.clear();
  return TRUE;
}

extern "C" BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle,
                                 ULONG cbWindowData) {
  PmState& s = pm();
  // Class styles and window words are not provided.
  if (!hab || hab != s.hab || !pszClassName || !*pszClassName || !pfnWndProc || flStyle != 0 ||
      cbWindowData != 0)
    return FALSE;
  for (WindowClass& c : s.classes)
    if (c.name == pszClassName) {
      c.proc = pfnWndProc;
      return TRUE;
    }
  s.classes.push_back(WindowClass{pszClassName, pfnWndProc});
  return TRUE;
}

extern "C" HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags,
                                   PCSZ pszClientClass, PCSZ pszTitle, ULONG flStyleClient,
                                   HMODULE hmod, ULONG idResources, PHWND phwndClient) {
  PmState& s = pm();
  if (!s.hab || !s.hmq || (hwndParent != HWND_DESKTOP && hwndParent != HWND_OBJECT)) return NULLHANDLE;
  if (pflCreateFlags && *pflCreateFlags != 0) return NULLHANDLE;  // no frame controls
  PFNWP client_proc = nullptr;
  bool with_client = pszClientClass && *pszClientClass;
  if (with_client) {
    // The class is looked up before a slot is taken, so an unknown class leaves nothing to undo.
    for (const WindowClass& c : s.classes)
      if (c.name == pszClientClass) client_proc = c.proc;
    if (!client_proc) return NULLHANDLE;
  }
  // A frame and its client take two neighbouring slots.
  ULONG slot = 1;
  while (slot + 1 < SLOT_COUNT && (s.windows[slot].alive || s.windows[slot + 1].alive)) ++slot;
  // The highest usable pair is 1022 and 1023; the search ending at 1023 means no pair is free.
  if (slot + 1 >= SLOT_COUNT) return NULLHANDLE;
  HWND frame = handle_of(slot);
  s.windows[slot] = Window{true, nullptr, hwndParent, 0};
  if (with_client) {
    HWND client = handle_of(slot + 1);
    s.windows[slot + 1] = Window{true, client_proc, frame, FID_CLIENT};
    // Both slots are already live, so the procedure can use the handles during WM_CREATE. A
    // non-null result refuses the creation: both slots are freed and no WM_DESTROY is sent.
    if (client_proc(client, WM_CREATE, nullptr, nullptr) != nullptr) {
      s.windows[slot + 1] = Window{};
      s.windows[slot] = Window{};
      return NULLHANDLE;
    }
    if (phwndClient) *phwndClient = client;
  } else if (phwndClient) {
    *phwndClient = NULLHANDLE;
  }
  if (!s.hswitch) s.hswitch = own_pid();
  // The first frame stands for the process in its switch entry. destroy_one clears the field when
  // that window goes, and the next frame created takes its place.
  if (!s.switch_hwnd) s.switch_hwnd = frame;
  return frame;
}

extern "C" BOOL WinDestroyWindow(HWND hwnd) {
  if (!own_window(hwnd)) return FALSE;
  PmState& s = pm();
  // One pass over the children is enough: a frame's parent is the desktop or object window and a
  // client's is its frame, so the tree is never deeper.
  for (ULONG slot = 1; slot < SLOT_COUNT; ++slot)
    if (s.windows[slot].alive && s.windows[slot].parent == hwnd) destroy_one(slot);
  destroy_one(slot_of(hwnd));
  return TRUE;
}

extern "C" HWND WinWindowFromID(HWND hwndParent, ULONG id) {
  if (owner_of(hwndParent) != own_pid()) {
    // A frame of another process: its client is the next handle.
    if (id == FID_CLIENT && owner_of(hwndParent) != 0 && slot_of(hwndParent) != 0 &&
        slot_of(hwndParent) + 1 < SLOT_COUNT)
      return hwndParent + 1;
    return NULLHANDLE;
  }
  if (!own_window(hwndParent)) return NULLHANDLE;
  PmState& s = pm();
  for (ULONG slot = 1; slot < SLOT_COUNT; ++slot)
    if (s.windows[slot].alive && s.windows[slot].parent == hwndParent && s.windows[slot].id == id)
      return handle_of(slot);
  return NULLHANDLE;
}

// Messages to the process's own windows take the same socket, so they keep their order with those
// from elsewhere. TRUE means only that the message was queued: whether another process's window is
// live is checked by its receiver.
extern "C" BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (owner_of(hwnd) == 0 || slot_of(hwnd) == 0) return FALSE;
  if (owner_of(hwnd) == own_pid() && !own_window(hwnd)) return FALSE;
  static int out = -1;
  // The sending socket is neither bound nor connected, so one serves every target and is kept for
  // later calls.
  if (out < 0) out = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out < 0) return FALSE;
  Datagram d{MSG_MAGIC, hwnd, msg, LONGFROMMP(mp1), LONGFROMMP(mp2)};
  sockaddr_un addr;
  socklen_t len = queue_address(owner_of(hwnd), &addr);
  ssize_t n;
  do {
    n = sendto(out, &d, sizeof d, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr*)&addr, len);
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof d ? TRUE : FALSE;
}

// Each turn looks for a fitting message already read, then waits for the socket or the nearest
// timer. Messages that do not fit stay in pending, in order, for a later call. FALSE stands for
// WM_QUIT, with pqmsg filled in, as well as for failure.
extern "C" BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                          ULONG msgFilterLast) {
  PmState& s = pm();
  if (!hab || hab != s.hab || s.sock < 0 || !pqmsg) return FALSE;
  for (;;) {
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it)
      if (matches(*it, hwndFilter, msgFilterFirst, msgFilterLast)) {
        *pqmsg = *it;
        s.pending.erase(it);
        return pqmsg->msg != WM_QUIT;
      }
    // Nothing waiting that fits: the earliest timer that fits sets the wait.
    Timer* next = nullptr;
    // next points into s.timers. It stays valid until its use below because nothing in between
    // adds or removes timers; each turn of the loop looks it up afresh.
    for (Timer& t : s.timers) {
      QMSG probe{};
      probe.hwnd = t.hwnd;
      probe.msg = WM_TIMER;
      if (matches(probe, hwndFilter, msgFilterFirst, msgFilterLast) && (!next || t.due_ms < next->due_ms))
        next = &t;
    }
    int timeout = -1;
    if (next) {
      // A timer due in 250 ms gives a wait of 250. An overdue one gives 0, so poll still looks at
      // the socket but returns at once. Without a timer the -1 waits for a message.
      int64_t left = next->due_ms - now_ms();
      timeout = left <= 0 ? 0 : (int)(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    pollfd p{s.sock, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    // An interrupted wait falls through to the next turn, which works out the remaining time
    // again.
    if (ready < 0 && errno != EINTR) return FALSE;
    if (ready > 0) {
      QMSG m;
      // Reading only adds to pending; the next turn applies the filter. A refused datagram also
      // just leads to another turn.
      if (receive(&m)) s.pending.push_back(m);
      continue;
    }
    if (ready == 0 && next) {
      *pqmsg = QMSG{};
      pqmsg->hwnd = next->hwnd;
      pqmsg->msg = WM_TIMER;
      pqmsg->mp1 = MPFROMLONG(next->id);
      pqmsg->time = (ULONG)now_ms();
      // The next period counts from now, so missed ones are not made up: with a period of 100, a
      // timer due at 1000 but fetched at 1350 is next due at 1450.
      next->due_ms = now_ms() + next->period_ms;
      return TRUE;
    }
  }
}

extern "C" MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg) {
  if (!pqmsg) return nullptr;
  // The handle is looked up again because the window may have been destroyed since the message was
  // read.
  Window* w = own_window(pqmsg->hwnd);
  if (!w) return nullptr;
  if (!w->proc) return WinDefWindowProc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
  return w->proc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

extern "C" MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // WM_QUIT goes through the queue, so messages posted before it are read first by an unfiltered
  // WinGetMsg, which then returns FALSE and ends the loop.
  if (msg == WM_CLOSE) WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
  return nullptr;
}

extern "C" ULONG WinStartTimer(HAB hab, HWND hwnd, ULONG idTimer, ULONG dtTimeout) {
  PmState& s = pm();
  // Only timers on windows are provided (a window and an id of 1-0x7FFF).
  if (!hab || hab != s.hab || !own_window(hwnd) || idTimer == 0 || idTimer > 0x7FFF) return 0;
  int64_t due = now_ms() + dtTimeout;
  // Starting a timer that is already running gives it the new period and restarts its wait rather
  // than adding a second one. Since 0 reports failure, it cannot be an id.
  for (Timer& t : s.timers)
    if (t.hwnd == hwnd && t.id == idTimer) {
      t.period_ms = dtTimeout;
      t.due_ms = due;
      return idTimer;
    }
  s.timers.push_back(Timer{hwnd, idTimer, dtTimeout, due});
  return idTimer;
}

// Because WM_TIMER is made only when WinGetMsg fetches it, no message of a stopped timer is left
// in the queue.
extern "C" BOOL WinStopTimer(HAB hab, HWND hwnd, ULONG idTimer) {
  PmState& s = pm();
  if (!hab || hab != s.hab) return FALSE;
  for (size_t i = 0; i < s.timers.size(); ++i)
    if (s.timers[i].hwnd == hwnd && s.timers[i].id == idTimer) {
      s.timers.erase(s.timers.begin() + (long)i);
      return TRUE;
    }
  return FALSE;
}

// The process has one switch handle, made with its first window. A window handle takes precedence;
// pid is looked at only when hwnd is 0.
extern "C" HSWITCH WinQuerySwitchHandle(HWND hwnd, PID pid) {
  PmState& s = pm();
  if (!s.hswitch) return NULLHANDLE;
  if (hwnd) return own_window(hwnd) ? s.hswitch : NULLHANDLE;
  return pid == own_pid() ? s.hswitch : NULLHANDLE;
}

extern "C" ULONG WinQuerySwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl) {
  PmState& s = pm();
  // Here 0 means success and 1 failure, unlike the BOOL functions above.
  if (!hswitch || hswitch != s.hswitch || !pswctl) return 1;
  *pswctl = SWCNTRL{};
  pswctl->hwnd = s.switch_hwnd;
  pswctl->idProcess = own_pid();
  pswctl->idSession = (ULONG)getsid(0);
  pswctl->uchVisibility = 4;  // SWL_INVISIBLE: there is no display
  pswctl->fbJump = 1;         // SWL_NOTJUMPABLE
  pswctl->bProgType = 3;      // PROG_PM
  FILE* f = fopen("/proc/self/comm", "r");
  if (f) {
    // fgets keeps the newline. strcspn gives its index, or that of the terminator when there is
    // none, so the write stays within the string.
    if (fgets(pswctl->szSwtitle, MAXNAMEL, f)) pswctl->szSwtitle[strcspn(pswctl->szSwtitle, "\n")] = 0;
    fclose(f);
  }
  return 0;
}
