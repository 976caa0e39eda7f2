// client.cpp - a client of tolva2pm written on the same OS/2 layer; the
// bridge's end-to-end test.
//
//   pmbridge_client <tolva2pm> <test module>
//
// It gives the bridge a gettable block and a shared event semaphore, starts
// it, and checks the identity fields, each request, requests that must go
// unanswered, wrong command lines, the quit handshake and clients that
// vanish.  After every bridge it checks that the block's and the
// semaphore's objects are gone.  The timer period is made short through
// TOLVA2PM_PROBE_MS.  Prints each failed check; exits 1 if any failed.
#include "platform/os2/os2.h"
#include "platform/os2/shared_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr ULONG WM_BRIDGE_REQUEST = 0x1017;
constexpr ULONG PROBE_MS = 300;
constexpr ULONG BLOCK_SIZE = 0x20000;
constexpr ULONG ANSWER_MS = 10000;  // a served request answers well within this
constexpr ULONG SILENCE_MS = 400;   // an unanswered request stays silent this long

enum : uint32_t { CALL32, CALL16, COPY, FREE_MEM, QUIT, LOAD_MODULE, FREE_MODULE, QUERY_PROC };

const char* g_bridge;
const char* g_module;
int g_failures = 0;

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++g_failures;                                              \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
    }                                                            \
  } while (0)

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (long)(ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// Waits up to `ms` for process `pid` (a child) to end.
bool wait_end(pid_t pid, int64_t ms) {
  int64_t deadline = now_ms() + ms;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (now_ms() > deadline) return false;
    sleep_ms(5);
  }
}

struct Client {
  uint8_t* block = nullptr;
  HEV hev = 0;
  pid_t pid = 0;
  HWND window = 0;  // the bridge's client window
  // Identities of the block's and the semaphore's objects: a test running
  // beside this one may take a freed address at once.
  uint64_t block_id = 0, sem_id = 0;

  uint32_t get(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, block + at, 4);
    return v;
  }
  void put(uint32_t at, uint32_t v) { std::memcpy(block + at, &v, 4); }
  uint32_t address() const { return (uint32_t)(uintptr_t)block; }
  ULONG posts() const {
    ULONG n = 0;
    DosQueryEventSem(hev, &n);
    return n;
  }
};

bool make_objects(Client* c) {
  void* p = nullptr;
  if (DosAllocSharedMem(&p, nullptr, BLOCK_SIZE, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE) !=
      NO_ERROR)
    return false;
  c->block = static_cast<uint8_t*>(p);
  if (DosCreateEventSem(nullptr, &c->hev, DC_SEM_SHARED, FALSE) != NO_ERROR) return false;
  c->block_id = os2::shared_identity(os2::shared_name("mem", c->address()));
  c->sem_id = os2::shared_identity(os2::shared_name("sem", c->hev));
  return c->block_id && c->sem_id;
}

std::string half(uint32_t v, bool high) { return std::to_string(high ? v >> 16 : v & 0xFFFF); }

pid_t spawn_bridge(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(g_bridge)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, g_bridge, nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

std::vector<std::string> good_args(const Client& c) {
  return {"3", half(c.address(), true), half(c.address(), false), half(c.hev, true),
          half(c.hev, false)};
}

// Gives back the client's objects and checks that none is left behind.
void release(Client* c) {
  uint32_t block = c->address();
  HEV hev = c->hev;
  if (c->hev) DosCloseEventSem(c->hev);
  if (c->block) DosFreeMem(c->block);
  CHECK(os2::shared_identity(os2::shared_name("mem", block)) != c->block_id, "block %08x left behind",
        block);
  CHECK(os2::shared_identity(os2::shared_name("sem", hev)) != c->sem_id, "semaphore %08x left behind",
        hev);
  *c = Client{};
}

// Starts a bridge for `c` and waits for its ready post.
bool start(Client* c) {
  if (!make_objects(c)) return false;
  c->pid = spawn_bridge(good_args(*c));
  if (!c->pid || DosWaitEventSem(c->hev, ANSWER_MS) != NO_ERROR) return false;
  c->window = WinWindowFromID(c->get(12), FID_CLIENT);
  return c->window != 0;
}

// Sends the request in the block with `code`; true when it was answered
// within `wait_ms`.
bool request(Client* c, uint32_t code, ULONG wait_ms = ANSWER_MS, uint32_t block_param = 0) {
  ULONG n;
  DosResetEventSem(c->hev, &n);
  c->put(0, code);
  if (!WinPostMsg(c->window, WM_BRIDGE_REQUEST, MPFROMLONG(block_param ? block_param : c->address()),
                  nullptr))
    return false;
  return DosWaitEventSem(c->hev, wait_ms) == NO_ERROR;
}

// Puts a string at `at` in the block; returns its address.
uint32_t put_text(Client* c, uint32_t at, const char* text) {
  std::memcpy(c->block + at, text, std::strlen(text) + 1);
  return c->address() + at;
}

uint32_t query(Client* c, uint32_t hmod, const char* name, uint32_t ordinal, uint32_t* rc) {
  c->put(8, hmod);
  c->put(12, ordinal);
  c->put(16, name ? put_text(c, 4096, name) : 0);
  c->put(20, 0);
  *rc = request(c, QUERY_PROC) ? c->get(4) : 0xFFFFFFFF;
  return c->get(20);
}

uint32_t call(Client* c, uint32_t code, uint32_t proc, uint32_t order, uint32_t pops,
              const std::vector<uint32_t>& args) {
  c->put(8, proc);
  c->put(12, order);
  c->put(16, pops);
  c->put(20, (uint32_t)args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (code == CALL16) {
      uint16_t w = (uint16_t)args[i];
      std::memcpy(c->block + 24 + 2 * i, &w, 2);
    } else {
      c->put(24 + 4 * (uint32_t)i, args[i]);
    }
  }
  c->put(4, 0xDEADBEEF);
  bool answered = request(c, code);
  CHECK(answered, "call of %08x not answered", proc);
  return c->get(4);
}

void copy(Client* c, uint32_t dest, uint32_t src, uint32_t count) {
  c->put(4, dest);
  c->put(8, src);
  c->put(12, count);
  CHECK(request(c, COPY), "copy of %u bytes not answered", count);
}

void quit(Client* c) {
  // The final post of shutdown is the only answer.
  CHECK(request(c, QUIT), "no final post after REQ_QUIT");
  CHECK(wait_end(c->pid, ANSWER_MS), "bridge still running after REQ_QUIT");
  CHECK(c->posts() == 1, "%u posts after REQ_QUIT, expected 1", (unsigned)c->posts());
}

void test_command_lines() {
  struct Case {
    const char* what;
    std::vector<std::string> (*args)(const Client&);
    bool ready;
  };
  const Case cases[] = {
      {"four arguments", [](const Client& c) { auto a = good_args(c); a.pop_back(); return a; }, false},
      {"six arguments", [](const Client& c) { auto a = good_args(c); a.push_back("0"); return a; }, false},
      {"version 2", [](const Client& c) { auto a = good_args(c); a[0] = "2"; return a; }, false},
      {"version 3x read as 3", [](const Client& c) { auto a = good_args(c); a[0] = " +3x"; return a; }, true},
      {"block 0", [](const Client& c) { auto a = good_args(c); a[1] = a[2] = "0"; return a; }, false},
      {"semaphore 0", [](const Client& c) { auto a = good_args(c); a[3] = a[4] = "0"; return a; }, false},
      {"unknown semaphore",
       [](const Client& c) { auto a = good_args(c); a[4] = std::to_string((c.hev + 1) & 0xFFFF); return a; }, false},
      {"unknown block",
       [](const Client& c) { auto a = good_args(c); a[2] = "4096"; return a; }, false},
  };
  for (const Case& k : cases) {
    Client c;
    CHECK(make_objects(&c), "%s: no objects", k.what);
    c.pid = spawn_bridge(k.args(c));
    CHECK(c.pid != 0, "%s: not started", k.what);
    if (k.ready) {
      CHECK(DosWaitEventSem(c.hev, ANSWER_MS) == NO_ERROR, "%s: no ready post", k.what);
      c.window = WinWindowFromID(c.get(12), FID_CLIENT);
      quit(&c);
    } else {
      CHECK(wait_end(c.pid, ANSWER_MS), "%s: bridge did not end", k.what);
      CHECK(c.posts() == 0, "%s: bridge posted %u times", k.what, (unsigned)c.posts());
    }
    release(&c);
  }
}

void test_session() {
  Client c;
  CHECK(start(&c), "bridge did not start");
  if (!c.window) return;
  // Identity, and the single ready post.
  CHECK(c.get(4) == (uint32_t)c.pid, "pid %u, expected %u", c.get(4), (unsigned)c.pid);
  CHECK(c.get(8) == (uint32_t)getsid(c.pid), "session %u", c.get(8));
  CHECK(c.get(12) != 0 && c.get(16) != 0 && c.get(20) != 0, "identity %08x %08x %08x", c.get(12),
        c.get(16), c.get(20));
  sleep_ms(50);
  CHECK(c.posts() == 1, "%u ready posts", (unsigned)c.posts());

  // Modules.
  put_text(&c, 12, "/nonexistent/module.so");
  c.put(4, 0);
  CHECK(request(&c, LOAD_MODULE), "failed load not answered");
  CHECK(c.get(4) != 0, "loading a missing module gave rc 0");
  put_text(&c, 12, g_module);
  CHECK(request(&c, LOAD_MODULE) && c.get(4) == 0, "load rc %u", c.get(4));
  uint32_t hmod = c.get(8);
  CHECK(hmod != 0, "no module handle");

  uint32_t rc;
  uint32_t sub32 = query(&c, hmod, "Sub32", 0, &rc);
  CHECK(rc == 0 && sub32 != 0, "Sub32 rc %u", rc);
  CHECK(query(&c, hmod, nullptr, 1, &rc) == sub32 && rc == 0, "ordinal 1 rc %u", rc);
  query(&c, hmod, "NoSuchProc", 0, &rc);
  CHECK(rc == ERROR_PROC_NOT_FOUND, "unknown name rc %u", rc);
  query(&c, hmod, "printf", 0, &rc);
  CHECK(rc == ERROR_PROC_NOT_FOUND, "a dependency's export found, rc %u", rc);
  query(&c, hmod, nullptr, 99, &rc);
  CHECK(rc == ERROR_INVALID_ORDINAL, "unknown ordinal rc %u", rc);

  // 32-bit calls in both orders, with the caller or the procedure popping.
  struct Call32 {
    const char* name;
    uint32_t order, pops;
    std::vector<uint32_t> args;
    uint32_t expected;
  };
  const Call32 calls32[] = {
      {"Sub32", 0, 1, {50, 8}, 42},
      {"Sub32", 1, 1, {50, 8}, (uint32_t)-42},  // left to right reverses a C procedure's view
      {"Sub32Std", 0, 0, {50, 8}, 42},
      {"Sub32Pascal", 1, 0, {50, 8}, 42},
      {"Digits6", 0, 1, {1, 2, 3, 4, 5, 6}, 654321},
      {"Digits6", 1, 1, {1, 2, 3, 4, 5, 6}, 123456},
      {"Seven", 0, 1, {}, 7},
      {"Clobber32", 0, 1, {}, 0x5EED},
      {"Seven", 1, 0, {}, 7},  // the bridge lived through the clobbering
  };
  for (const Call32& k : calls32) {
    uint32_t proc = query(&c, hmod, k.name, 0, &rc);
    CHECK(rc == 0, "%s rc %u", k.name, rc);
    uint32_t got = call(&c, CALL32, proc, k.order, k.pops, k.args);
    CHECK(got == k.expected, "%s order %u pops %u: %d, expected %d", k.name, k.order, k.pops, (int)got,
          (int)k.expected);
  }

  // 16-bit calls through 16:16 addresses.
  uint32_t pair16 = query(&c, hmod, "PAIR16", 0, &rc);
  CHECK(rc == 0 && ((pair16 >> 16) & 7) == 7, "PAIR16 %08x rc %u", pair16, rc);
  CHECK(query(&c, hmod, nullptr, 2, &rc) == pair16, "ordinal 2");
  CHECK(call(&c, CALL16, pair16, 1, 0, {0x1234, 0x5678}) == 0x12345678, "PAIR16 left to right");
  uint32_t pair16c = query(&c, hmod, "PAIR16C", 0, &rc);
  CHECK(call(&c, CALL16, pair16c, 0, 1, {0x1234, 0x5678}) == 0x12345678, "PAIR16C right to left");
  CHECK(call(&c, CALL16, pair16c, 1, 1, {0xAAAA, 0x5555}) == 0x5555AAAA, "PAIR16C left to right");
  uint32_t segs = call(&c, CALL16, query(&c, hmod, "SEGS16", 0, &rc), 0, 1, {});
  uint16_t ss = (uint16_t)(segs >> 16), cs = (uint16_t)segs;
  CHECK(cs == (pair16 >> 16), "CS %04x, procedure selector %04x", cs, pair16 >> 16);
  CHECK((ss & 7) == 7 && ss != cs && (ss >> 3) < 0x2000, "SS %04x is not a tile", ss);
  // A 16:16 pointer into the block, made by the tiling rule.
  uint32_t word_at = c.address() + 0x1FFC0 + 6;
  c.put(0x1FFC0 + 6, 0xCAFEF00D);
  CHECK(call(&c, CALL16, query(&c, hmod, "PEEK16", 0, &rc), 0, 1,
             {word_at & 0xFFFF, ((word_at >> 16) << 3) | 7}) == 0xCAFEF00D,
        "16-bit read through a tiled pointer into the block");
  CHECK(call(&c, CALL32, sub32, 0, 1, {9, 4}) == 5, "32-bit call after 16-bit calls");
  uint32_t tiles = call(&c, CALL32, query(&c, hmod, "CheckStackTiles", 0, &rc), 0, 1,
                        {query(&c, hmod, "STACK16", 0, &rc)});
  CHECK(tiles == 0, "16-bit stack placement broke rule %u", tiles);

  // Copies between the block and the bridge's own memory, and freeing it.
  uint32_t mem = call(&c, CALL32, query(&c, hmod, "AllocPrivate", 0, &rc), 0, 1, {65536});
  CHECK(mem != 0, "no private memory in the bridge");
  uint32_t src = c.address() + 8192, back = c.address() + 16384, fill = c.address() + 24576;
  for (uint32_t len = 0; len <= 7; ++len) {
    std::memset(c.block + 24576, 0xEE, 16);
    for (uint32_t i = 0; i < 16; ++i) c.block[8192 + i] = (uint8_t)(0x10 + i + len);
    copy(&c, mem, fill, 16);
    copy(&c, mem, src, len);
    copy(&c, back, mem, 16);
    for (uint32_t i = 0; i < 16; ++i) {
      uint8_t want = i < len ? (uint8_t)(0x10 + i + len) : 0xEE;
      CHECK(c.block[16384 + i] == want, "copy of %u: byte %u is %02x", len, i, c.block[16384 + i]);
    }
  }
  const uint32_t big = 40003;
  for (uint32_t i = 0; i < big; ++i) c.block[8192 + i] = (uint8_t)(i * 7 + i / 251);
  copy(&c, mem, src, big);
  std::memset(c.block + 65536, 0, big);
  copy(&c, c.address() + 65536, mem, big);
  CHECK(std::memcmp(c.block + 8192, c.block + 65536, big) == 0, "large copy differs");
  uint32_t query_mem = query(&c, hmod, "QueryMem", 0, &rc);
  CHECK(call(&c, CALL32, query_mem, 0, 1, {mem}) == 0, "private memory not there");
  c.put(4, mem);
  CHECK(request(&c, FREE_MEM), "free not answered");
  CHECK(call(&c, CALL32, query_mem, 0, 1, {mem}) == ERROR_INVALID_ADDRESS, "memory not freed");

  // Requests that go unanswered, after which the bridge still serves.
  CHECK(!request(&c, 9, SILENCE_MS), "code 9 answered");
  c.put(20, 0);
  CHECK(!request(&c, CALL32, SILENCE_MS, c.address() + 4096), "request for another block answered");
  c.put(20, BLOCK_SIZE);  // more arguments than the block holds
  CHECK(!request(&c, CALL32, SILENCE_MS), "oversized argument list served");
  if (geteuid() == 0) {
    // Another user's process may not make requests.
    ULONG n;
    DosResetEventSem(c.hev, &n);
    c.put(0, CALL32);
    c.put(8, sub32);
    c.put(12, 0);
    c.put(20, 0);
    pid_t other = fork();
    if (other == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      _exit(WinPostMsg(c.window, WM_BRIDGE_REQUEST, MPFROMLONG(c.address()), nullptr) ? 0 : 2);
    }
    int status = 0;
    waitpid(other, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "other user's post failed (%d)", status);
    CHECK(DosWaitEventSem(c.hev, SILENCE_MS) == ERROR_TIMEOUT, "request of another user served");
  }
  CHECK(WinPostMsg(c.window, WM_TIMER, MPFROMLONG(2), nullptr), "timer post");
  CHECK(call(&c, CALL32, sub32, 0, 1, {3, 1}) == 2, "bridge stopped serving");

  // Freeing the module.
  c.put(4, hmod);
  CHECK(request(&c, FREE_MODULE), "free module not answered");
  query(&c, hmod, "Sub32", 0, &rc);
  CHECK(rc == ERROR_INVALID_HANDLE, "query after free rc %u", rc);

  quit(&c);
  release(&c);
}

// A client that lives on but closes its semaphore: the bridge's probe finds
// it gone, and the bridge ends within two timer periods, leaving nothing.
void test_closed_semaphore() {
  Client c;
  CHECK(start(&c), "bridge did not start");
  if (!c.window) return;
  HEV hev = c.hev;
  DosCloseEventSem(hev);
  int64_t closed = now_ms();
  bool ended = wait_end(c.pid, 2 * PROBE_MS + 700);
  CHECK(ended, "bridge alive %lld ms after the semaphore was closed", (long long)(now_ms() - closed));
  if (!ended) {
    kill(c.pid, SIGKILL);
    wait_end(c.pid, ANSWER_MS);
  }
  c.hev = 0;
  uint32_t block = c.address();
  DosFreeMem(c.block);
  c.block = nullptr;
  CHECK(os2::shared_identity(os2::shared_name("mem", block)) != c.block_id, "block left behind");
  CHECK(os2::shared_identity(os2::shared_name("sem", hev)) != c.sem_id, "semaphore left behind");
}

// A client that ends without a word, between requests or while one of its
// requests runs; the bridge must end within two timer periods.
void test_vanishing(bool mid_request) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    Client c;
    uint32_t report[3] = {0, 0, 0};
    if (start(&c)) {
      report[0] = (uint32_t)c.pid;
      report[1] = c.address();
      report[2] = c.hev;
      if (mid_request) {
        put_text(&c, 12, g_module);
        request(&c, LOAD_MODULE);
        uint32_t rc;
        uint32_t proc = query(&c, c.get(8), "SleepMs", 0, &rc);
        c.put(8, proc);
        c.put(12, 0);
        c.put(16, 1);
        c.put(20, 1);
        c.put(24, 2 * PROBE_MS);
        c.put(0, CALL32);
        WinPostMsg(c.window, WM_BRIDGE_REQUEST, MPFROMLONG(c.address()), nullptr);
      }
    }
    if (write(pipe_fds[1], report, sizeof report) != sizeof report) _exit(2);
    _exit(0);  // no clean-up: the objects' holds die with the process
  }
  close(pipe_fds[1]);
  uint32_t report[3] = {0, 0, 0};
  ssize_t got = read(pipe_fds[0], report, sizeof report);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  int64_t gone = now_ms();
  CHECK(got == sizeof report && report[0] != 0, "vanishing client could not start its bridge");
  if (report[0] == 0) return;
  const std::string names[2] = {os2::shared_name("mem", report[1]), os2::shared_name("sem", report[2])};
  const uint64_t ids[2] = {os2::shared_identity(names[0]), os2::shared_identity(names[1])};
  // The orphaned bridge is reparented to this process (a subreaper).
  int64_t allowed = 2 * PROBE_MS + (mid_request ? 2 * PROBE_MS : 0) + 700;
  bool ended = wait_end((pid_t)report[0], allowed);
  CHECK(ended, "bridge alive %lld ms after its client vanished%s", (long long)(now_ms() - gone),
        mid_request ? " mid-request" : "");
  if (!ended) {
    kill((pid_t)report[0], SIGKILL);
    wait_end((pid_t)report[0], ANSWER_MS);
  }
  for (int i = 0; i < 2; ++i) {
    CHECK(!ids[i] || os2::shared_identity(names[i]) != ids[i], "%s left behind", names[i].c_str());
    if (ids[i] && os2::shared_identity(names[i]) == ids[i])
      unlink(("/dev/shm/" + names[i]).c_str());  // so that a failed run leaves nothing either
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <tolva2pm> <test module>\n", argv[0]);
    return 2;
  }
  g_bridge = argv[1];
  g_module = argv[2];
  setenv("TOLVA2PM_PROBE_MS", std::to_string(PROBE_MS).c_str(), 1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  test_command_lines();
  test_session();
  test_closed_semaphore();
  test_vanishing(false);
  test_vanishing(true);
  if (g_failures) fprintf(stderr, "%d checks failed\n", g_failures);
  return g_failures ? 1 : 0;
}
