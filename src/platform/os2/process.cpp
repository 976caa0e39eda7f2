// process.cpp - DosGetInfoBlocks: the thread and process information
// blocks, filled once from Linux (process and parent ids, the command line
// as OS/2 lays it out: program name, NUL, arguments joined by spaces, two
// NULs, and the environment as NUL-separated strings ending in an empty one).
// The thread block gives the thread id and priority; its exception chain
// and stack fields are 0, since a thread may run on stacks of its own.
#include "platform/os2/os2.h"

#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string read_cmdline() {
  std::string raw;
  if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
    fclose(f);
  }
  // argv[0] NUL argv[1] ' ' argv[2] ... NUL NUL
  std::string out;
  size_t start = 0;
  int index = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (index == 1) out += '\0';
    if (index > 1) out += ' ';
    out.append(raw, start, end - start);
    start = end + 1;
    ++index;
  }
  if (index <= 1) out += '\0';
  out += '\0';
  out += '\0';
  return out;
}

std::string read_environment() {
  std::string out;
  for (char** e = environ; e && *e; ++e) {
    out += *e;
    out += '\0';
  }
  out += '\0';
  return out;
}

}  // namespace

extern "C" APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
  static std::string cmd, env;
  static TIB2 tib2{};
  static TIB tib{};
  static PIB pib{};
  static bool filled = false;
  if (!filled) {
    cmd = read_cmdline();
    env = read_environment();
    tib2.tib2_ultid = 1;
    tib2.tib2_ulpri = 0x200;  // regular class, level 0
    tib.tib_ptib2 = &tib2;
    tib.tib_ordinal = (ULONG)syscall(SYS_gettid);
    pib.pib_ulpid = (ULONG)getpid();
    pib.pib_ulppid = (ULONG)getppid();
    pib.pib_pchcmd = cmd.data();
    pib.pib_pchenv = env.data();
    pib.pib_ultype = 3;  // a PM program
    filled = true;
  }
  if (pptib) *pptib = &tib;
  if (pppib) *pppib = &pib;
  return NO_ERROR;
}
