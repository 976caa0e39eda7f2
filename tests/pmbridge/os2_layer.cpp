// os2_layer.cpp - the OS/2 layer's own contracts, checked across processes
// with fork: post counts and their return codes, waits with time-outs,
// semaphores and shared memory that live exactly as long as their holders,
// memory at the same address in two processes, module handles, and
// messages and timers through the queue.
//
//   os2_layer <test module>
//
// Prints each failed check; exits 1 if any failed.
#include "platform/os2/os2.h"
#include "platform/os2/shared_file.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Counts failed checks in this process alone. A forked child works on its own copy, so children
// report through an exit status or a pipe and the parent does the checking.
int g_failures = 0;

// A failed check is printed and counted, then the run goes on with whatever state is left. The
// condition is evaluated once and often makes the very call under test, so deleting a check also
// deletes a step that later checks rely on. The message arguments are evaluated only on failure.
#define CHECK(cond, ...)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      ++g_failures;                                                                  \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);        \
      fprintf(stderr, __VA_ARGS__);                                                  \
      fputc('\n', stderr);                                                           \
    }                                                                                \
  } while (0)

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, fractions dropped: 2 s and 345678901 ns give 2345. The cast comes before
  // the multiplication so that the product is 64 bits wide.
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Runs `body` in a child process; returns its exit status.
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
  // inherited. Only the low eight bits of the result reach the parent, so bodies return small
  // codes, with 0 for success.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally, such as one killed by a signal; no body here
  // returns it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Objects are told apart by identity, since a test running beside this one
// may take a freed address (or, rarely, handle) at once.
uint64_t sem_id(HEV hev) { return os2::shared_identity(os2::shared_name("sem", hev)); }
uint64_t mem_id(void* p) { return os2::shared_identity(os2::shared_name("mem", (uint32_t)(uintptr_t)p)); }

void test_post_counts() {
  HEV hev = 0;
  ULONG n = 99;
  CHECK(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE) == NO_ERROR, "create");
  // Both 16-bit halves must be non-zero: 0x00010002 passes, 0x00010000 does not.
  CHECK((hev & 0xFFFF) != 0 && (hev >> 16) != 0, "handle %08x has an empty half", hev);
  // Taken while the semaphore is open, to compare with what the same handle value leads to after
  // the close.
  uint64_t id = sem_id(hev);
  CHECK(DosQueryEventSem(hev, &n) == NO_ERROR && n == 0, "fresh count %u", n);
  CHECK(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN) == ERROR_TIMEOUT, "reset semaphore passed");
  int64_t t0 = now_ms();
  CHECK(DosWaitEventSem(hev, 60) == ERROR_TIMEOUT, "timed wait");
  // Allows 5 ms below the 60 asked for; now_ms drops fractions, so a difference can come out up to
  // a millisecond short.
  CHECK(now_ms() - t0 >= 55, "timed wait returned after %lld ms", (long long)(now_ms() - t0));
  CHECK(DosPostEventSem(hev) == NO_ERROR, "first post");
  // The error code does not mean the post was ignored: it still counts, which is why the next
  // query expects 2.
  CHECK(DosPostEventSem(hev) == ERROR_ALREADY_POSTED, "second post");
  CHECK(DosQueryEventSem(hev, &n) == NO_ERROR && n == 2, "count %u after two posts", n);
  // Has to follow the posts, since an indefinite wait on a reset semaphore would hang the test.
  // The wait does not use up the count; the reset below still reports 2.
  CHECK(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT) == NO_ERROR, "posted semaphore");
  CHECK(DosResetEventSem(hev, &n) == NO_ERROR && n == 2, "reset gave %u", n);
  // n holds 2 from the first reset, so finding 0 shows that the count is written even when the
  // call returns ERROR_ALREADY_RESET.
  CHECK(DosResetEventSem(hev, &n) == ERROR_ALREADY_RESET && n == 0, "second reset");
  CHECK(DosCloseEventSem(hev) == NO_ERROR, "close");
  CHECK(DosPostEventSem(hev) == ERROR_INVALID_HANDLE, "post after close");
  CHECK(sem_id(hev) != id, "semaphore outlived its only open");
}

void test_semaphore_lifetime() {
  HEV hev = 0;
  DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE);
  uint64_t id = sem_id(hev);
  // Another process opens it by handle and posts; a waiter here wakes.
  int rc = in_child([hev] {
    HEV h = hev;
    if (DosOpenEventSem(nullptr, &h) != NO_ERROR) return 1;
    struct timespec ts{0, 50 * 1000000};
    nanosleep(&ts, nullptr);
    return DosPostEventSem(h) == NO_ERROR && DosCloseEventSem(h) == NO_ERROR ? 0 : 2;
  });
  // in_child returns only once the child has exited, so the post is already in place and must have
  // outlasted the process that made it.
  CHECK(DosWaitEventSem(hev, 2000) == NO_ERROR && rc == 0, "post from another process (%d)", rc);

  // Opens are counted: two opens need two closes.
  HEV again = hev;
  CHECK(DosOpenEventSem(nullptr, &again) == NO_ERROR, "second open");
  DosCloseEventSem(hev);
  // ERROR_ALREADY_POSTED shows two things: the handle is still open here, and the child's earlier
  // post still stands.
  CHECK(sem_id(hev) == id && DosPostEventSem(hev) == ERROR_ALREADY_POSTED, "first of two closes");

  // A holder in another process keeps it; its death ends it.
  int to_child[2], to_parent[2];
  // One pipe tells the parent that the child has its open; the other keeps the child alive until
  // the parent lets it go.
  CHECK(pipe(to_child) == 0 && pipe(to_parent) == 0, "pipes");
  pid_t child = fork();
  if (child == 0) {
    HEV h = hev;
    char c = DosOpenEventSem(nullptr, &h) == NO_ERROR ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(1);
    _exit(0);  // without closing
  }
  char c = 0;
  // Blocks until the child has tried its open. Without this the parent's close could come first
  // and end the semaphore before the child held it.
  CHECK(read(to_parent[0], &c, 1) == 1 && c == 'y', "child could not open");
  DosCloseEventSem(hev);
  CHECK(sem_id(hev) == id, "semaphore destroyed while another process holds it");
  HEV h = hev;
  // This process has no open left, yet the handle value can be opened again because the child's
  // hold keeps the semaphore alive.
  CHECK(DosOpenEventSem(nullptr, &h) == NO_ERROR, "reopen while held elsewhere");
  DosCloseEventSem(h);
  CHECK(write(to_child[1], "x", 1) == 1, "release child");
  // The child must be dead, not merely released, before the next check, because its death is what
  // drops the last hold.
  waitpid(child, nullptr, 0);
  h = hev;
  CHECK(DosOpenEventSem(nullptr, &h) == ERROR_INVALID_HANDLE && sem_id(hev) != id,
        "semaphore outlived its last holder");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);

  // Private semaphores stay in their process.
  HEV priv = 0;
  DosCreateEventSem(nullptr, &priv, 0, TRUE);
  CHECK(in_child([priv] {
          HEV p = priv;
          return DosOpenEventSem(nullptr, &p) == ERROR_INVALID_HANDLE ? 0 : 1;
        }) == 0,
        "private semaphore opened by another process");
  DosCloseEventSem(priv);
  CHECK(DosCreateEventSem("\\SEM32\\NAMED", &priv, DC_SEM_SHARED, FALSE) == ERROR_INVALID_PARAMETER,
        "named semaphores are not provided");
}

void test_shared_memory() {
  void* a = nullptr;
  void* b = nullptr;
  const ULONG flags = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;
  CHECK(DosAllocSharedMem(&a, nullptr, 10000, flags) == NO_ERROR, "alloc a");
  CHECK(DosAllocSharedMem(&b, nullptr, 100, flags) == NO_ERROR, "alloc b");
  uint32_t at = (uint32_t)(uintptr_t)a;
  uint64_t a_id = mem_id(a), b_id = mem_id(b);
  // Objects start on a 64 KB boundary and lie below 512 MB, so the address fits the 32 bits that
  // mem_id keeps.
  CHECK(a != b && at % 0x10000 == 0 && at < 0x20000000, "addresses %p %p", a, b);
  std::strcpy(static_cast<char*>(a), "from the parent");
  int rc = in_child([a] {
    if (DosGetSharedMem(a, PAG_READ | PAG_WRITE) != NO_ERROR) return 1;
    if (std::strcmp(static_cast<char*>(a), "from the parent") != 0) return 2;
    std::strcpy(static_cast<char*>(a) + 100, "from the child");
    // An address inside the object is refused; only its base will do.
    if (DosGetSharedMem(static_cast<char*>(a) + 4096, PAG_READ) != ERROR_INVALID_ADDRESS) return 3;
    // Gives up the child's hold only; the parent goes on reading the object below.
    return DosFreeMem(a) == NO_ERROR ? 0 : 4;
  });
  CHECK(rc == 0 && std::strcmp(static_cast<char*>(a) + 100, "from the child") == 0,
        "same address in another process (%d)", rc);

  ULONG cb = 0xFFFFFFFF, fl = 0;
  // 10000 bytes take three 4096-byte pages, 12288 in all. Asked from the second page with no
  // practical limit in cb, the query reports the 8192 bytes left, and PAG_BASE is clear because
  // this is not the first page.
  CHECK(DosQueryMem(static_cast<char*>(a) + 4096, &cb, &fl) == NO_ERROR && cb == 12288 - 4096 &&
            (fl & PAG_SHARED) && !(fl & PAG_BASE) && (fl & PAG_WRITE),
        "query middle: %u %x", cb, fl);
  CHECK(DosFreeMem(static_cast<char*>(a) + 4096) == ERROR_INVALID_ADDRESS, "free of a non-base");
  CHECK(DosGetSharedMem(reinterpret_cast<void*>(0x1FFE0000), PAG_READ) == ERROR_INVALID_ADDRESS,
        "get of no object");
  CHECK(DosAllocSharedMem(&b, "\\SHAREMEM\\X", 100, flags) == ERROR_INVALID_PARAMETER,
        "named shared memory is not provided");

  // A getter keeps the object after the allocator frees it.
  int to_child[2], to_parent[2];
  CHECK(pipe(to_child) == 0 && pipe(to_parent) == 0, "pipes");
  pid_t child = fork();
  if (child == 0) {
    char c = DosGetSharedMem(a, PAG_READ) == NO_ERROR ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(1);
    _exit(0);  // without freeing
  }
  char c = 0;
  CHECK(read(to_parent[0], &c, 1) == 1 && c == 'y', "child could not get");
  // The child is still blocked on its pipe, so the parent's free leaves one holder and the
  // identity must not change.
  CHECK(DosFreeMem(a) == NO_ERROR && mem_id(a) == a_id, "object gone while another process has it");
  CHECK(write(to_child[1], "x", 1) == 1, "release child");
  waitpid(child, nullptr, 0);
  // Its last holder died without freeing it: the next creation anywhere
  // sweeps it away.
  HEV sweeper = 0;
  // A semaphore is created to show that the sweep covers memory objects too. It has to come before
  // the identity check, as the child's death alone is not expected to remove the object.
  CHECK(DosCreateEventSem(nullptr, &sweeper, DC_SEM_SHARED, FALSE) == NO_ERROR, "create");
  DosCloseEventSem(sweeper);
  CHECK(mem_id(a) != a_id, "object of a dead last holder not swept");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  DosFreeMem(b);
  CHECK(mem_id(b) != b_id, "freed object left behind");

  void* p = nullptr;
  CHECK(DosAllocMem(&p, 70000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) == NO_ERROR &&
            (uint32_t)(uintptr_t)p < 0x20000000 && (uint32_t)(uintptr_t)p % 0x10000 == 0,
        "tiled memory at %p", p);
  // 70000 bytes exceed one 64 KB tile; this last byte is at offset 4463 of the second, so the
  // write shows that the memory runs on across the boundary.
  static_cast<char*>(p)[69999] = 1;
  CHECK(DosFreeMem(p) == NO_ERROR && DosFreeMem(p) == ERROR_INVALID_ADDRESS, "double free");
}

// The module at path must export Sub32, also as ordinal 1, taking two 32-bit integers and
// returning their difference. Each successful load of it needs its own free.
void test_modules(const char* path) {
  HMODULE h1 = 0, h2 = 0;
  char fail[100] = "";
  CHECK(DosLoadModule(fail, sizeof fail, path, &h1) == NO_ERROR && h1, "load");
  // The same handle comes back, but the load is counted, so h1 stays usable after one free and is
  // invalid after two.
  CHECK(DosLoadModule(fail, sizeof fail, path, &h2) == NO_ERROR && h2 == h1, "second load %x", h2);
  PFN by_name = nullptr, by_ordinal = nullptr;
  CHECK(DosQueryProcAddr(h1, 0, "Sub32", &by_name) == NO_ERROR, "by name");
  CHECK(DosQueryProcAddr(h1, 1, nullptr, &by_ordinal) == NO_ERROR && by_ordinal == by_name, "ordinal");
  CHECK(reinterpret_cast<int32_t (*)(int32_t, int32_t)>(reinterpret_cast<void*>(by_name))(7, 2) == 5, "call");
  CHECK(DosQueryProcAddr(h1, 0, nullptr, &by_name) == ERROR_INVALID_ORDINAL, "ordinal 0");
  CHECK(DosFreeModule(h1) == NO_ERROR && DosQueryProcAddr(h1, 0, "Sub32", &by_name) == NO_ERROR,
        "first of two frees");
  CHECK(DosFreeModule(h1) == NO_ERROR && DosFreeModule(h1) == ERROR_INVALID_HANDLE, "third free");
  CHECK(DosQueryProcAddr(h1, 0, "Sub32", &by_name) == ERROR_INVALID_HANDLE, "freed handle");
  CHECK(DosLoadModule(fail, sizeof fail, "/no/such/module", &h1) == ERROR_FILE_NOT_FOUND &&
            std::strcmp(fail, "/no/such/module") == 0,
        "missing module: %s", fail);
  // A size of 4 leaves room for three characters and the terminator. The buffer still held the 15
  // characters of the previous name, so a length of 3 shows it was rewritten and cut to fit.
  CHECK(DosLoadModule(fail, 4, "/proc/self/cmdline", &h1) == ERROR_BAD_EXE_FORMAT && std::strlen(fail) == 3,
        "not a module: %s", fail);
}

MRESULT record_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // Returning the first parameter plus one lets the test see that a dispatch reached this
  // procedure with its parameter intact: 2 comes back as 3.
  return MRFROMLONG(msg == WM_USER ? LONGFROMMP(mp1) + 1 : 0);
}

void test_messages() {
  HAB hab = WinInitialize(0);
  HMQ hmq = WinCreateMsgQueue(hab, 0);
  CHECK(hab && hmq, "PM set-up");
  CHECK(WinCreateMsgQueue(hab, 0) == NULLHANDLE, "a second queue");
  CHECK(WinRegisterClass(hab, "Rec", record_proc, 0, 0), "class");
  ULONG fl = 0;
  HWND client = 0;
  HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "Rec", "", 0, 0, 0, &client);
  CHECK(frame && client == frame + 1 && WinWindowFromID(frame, FID_CLIENT) == client, "windows");
  fl = 1;  // FCF_TITLEBAR: frame controls are not provided
  CHECK(!WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "Rec", "", 0, 0, 0, &client), "frame controls");

  // From another process, in order; WM_QUIT ends the loop.
  HWND target = WinWindowFromID(frame, FID_CLIENT);
  // The child has exited by the time in_child returns, so all four messages are queued before the
  // first WinGetMsg, and their order can be checked without a race.
  CHECK(in_child([target] {
          for (ULONG i = 0; i < 3; ++i)
            if (!WinPostMsg(target, WM_USER, MPFROMLONG(i), MPFROMLONG(i * 2))) return 1;
          return WinPostMsg(target, WM_QUIT, nullptr, nullptr) ? 0 : 2;
        }) == 0,
        "posting from another process");
  QMSG q;
  for (ULONG i = 0; i < 3; ++i) {
    CHECK(WinGetMsg(hab, &q, 0, 0, 0) && q.msg == WM_USER && LONGFROMMP(q.mp1) == i &&
              LONGFROMMP(q.mp2) == 2 * i,
          "message %u", i);
    CHECK(LONGFROMMR(WinDispatchMsg(hab, &q)) == i + 1, "dispatch %u", i);
  }
  // The false result ends a message loop, yet q is still filled in with WM_QUIT.
  CHECK(!WinGetMsg(hab, &q, 0, 0, 0) && q.msg == WM_QUIT, "WM_QUIT");

  // A filter leaves other messages waiting.
  WinPostMsg(client, WM_USER, MPFROMLONG(1), nullptr);
  WinPostMsg(client, WM_USER + 5, MPFROMLONG(2), nullptr);
  // The same value as lower and upper bound admits one message number, so the later message comes
  // out first. Two zeros, as in the next call, mean no filter.
  CHECK(WinGetMsg(hab, &q, 0, WM_USER + 5, WM_USER + 5) && LONGFROMMP(q.mp1) == 2, "filtered");
  CHECK(WinGetMsg(hab, &q, 0, 0, 0) && LONGFROMMP(q.mp1) == 1, "left waiting");

  // Timers: WM_TIMER with the id, about once per period.
  CHECK(WinStartTimer(hab, client, 3, 80) == 3, "timer");
  int64_t t0 = now_ms();
  CHECK(WinGetMsg(hab, &q, 0, 0, 0) && q.msg == WM_TIMER && LONGFROMMP(q.mp1) == 3 && q.hwnd == client,
        "timer message");
  CHECK(WinGetMsg(hab, &q, 0, 0, 0) && q.msg == WM_TIMER, "second tick");
  int64_t took = now_ms() - t0;
  // Two periods make 160 ms; the lower bound allows for t0 being read just after the timer
  // started, and the wide upper one for a busy machine.
  CHECK(took >= 150 && took < 1000, "two ticks of 80 ms took %lld ms", (long long)took);
  CHECK(WinStopTimer(hab, client, 3) && !WinStopTimer(hab, client, 3), "stop timer");

  CHECK(WinQuerySwitchHandle(frame, 0) != 0, "switch handle");
  SWCNTRL sw{};
  CHECK(WinQuerySwitchEntry(WinQuerySwitchHandle(frame, 0), &sw) == 0 && sw.hwnd == frame &&
            sw.idProcess == (ULONG)getpid() && sw.idSession == (ULONG)getsid(0),
        "switch entry");

  // Destroying the frame takes its client along, so a post to the client fails while the queue
  // still exists.
  CHECK(WinDestroyWindow(frame) && !WinPostMsg(client, WM_USER, nullptr, nullptr), "destroyed window");
  WinDestroyMsgQueue(hmq);
  WinTerminate(hab);
  // A queue that is gone takes no messages.
  CHECK(!WinPostMsg(frame, WM_USER, nullptr, nullptr), "post to a gone queue");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <test module>\n", argv[0]);
    return 2;
  }
  test_post_counts();
  test_semaphore_lifetime();
  test_shared_memory();
  test_modules(argv[1]);
  test_messages();
  if (g_failures) fprintf(stderr, "%d checks failed\n", g_failures);
  // The count itself is not returned, because an exit status keeps eight bits and 256 failures
  // would read as success. A usage error gives 2, apart from failed checks.
  return g_failures ? 1 : 0;
}
