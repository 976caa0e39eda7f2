// main.cpp - the program entry of tolva.
//
// The interpreter runs on one thread from start to end.  That thread is not
// the process's first one but one made here with a large stack (reserved,
// not committed, so it costs nothing until used), so that scripts can
// recurse deeply - tens of thousands of levels - before the engine's stack
// guard ends the run with message 71.  The guard reads its budget from the
// stack limit, which is raised to match; where the host refuses either, the
// interpreter simply runs on the first thread with the host's limit.
//
// The C library would give that thread a malloc area of its own, grown a
// page at a time (a system call for each); with one thread allocating there
// is nothing to gain from it, so the process keeps the one main area, which
// grows in large steps.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include "data/environment.h"
#include "data/memory.h"
#include "driver/bound_program.h"
#include "driver/entry.h"
#include "driver/location.h"
#include "driver/run.h"
#include "platform/clock.h"
#include "platform/sandbox.h"

namespace {

// GCC names AddressSanitizer in a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_ASAN 1
#endif
#endif

#if defined(TOLVA_ASAN)
// AddressSanitizer cannot clean up after a report on stacks above 64 MiB.
constexpr size_t kInterpreterStack = size_t(48) << 20;
#else
constexpr size_t kInterpreterStack = size_t(1) << 30;
#endif

int g_argc;
char** g_argv;

void* run_interpreter(void*) {
  mem_install_failure_handler();
  clock_start();
  locate_interpreter(g_argv[0]);
  env_init();
  // A bound program takes every argument for its main, --help included.
  if (program_is_bound()) run_bound_program(g_argc, g_argv);  // ends the process
  if (host_option(g_argc, g_argv)) exit_process(0);
  CommandLine cl;
  prepare_command_line(cl, g_argc, g_argv);
  run_command_line(cl);  // ends the process
  return nullptr;
}

// Raises the soft stack limit to `size` when the hard limit allows it.
bool raise_stack_limit(size_t size) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) != 0) return false;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= size) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < size) return false;
  rl.rlim_cur = size;
  return setrlimit(RLIMIT_STACK, &rl) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A process started without even a program name still gets one.
  static char fallback_name[] = "tolva";
  static char* fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || !argv || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  g_argc = argc;
  g_argv = argv;
#ifdef TOLVA_FUZZ_SANDBOX
  sandbox_enter();
#endif
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  pthread_t thread;
  if (raise_stack_limit(kInterpreterStack) && pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kInterpreterStack) == 0 &&
        pthread_create(&thread, &attr, run_interpreter, nullptr) == 0) {
      pthread_join(thread, nullptr);
      return 0;  // not reached: the interpreter ends the process
    }
  }
  run_interpreter(nullptr);
}
