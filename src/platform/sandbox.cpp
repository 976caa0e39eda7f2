// sandbox.cpp - the closed run mode of the fuzzing build (see sandbox.h).
//
// Files are closed in by Landlock (a rule set that grants every file right
// below the current directory and reading below /proc, and nothing else),
// programs by a seccomp filter (execve, execveat, fork and vfork fail with
// EPERM; clone fails with EPERM unless it makes a thread; clone3 answers
// ENOSYS so that the C library falls back to clone, whose flags the filter
// can see).  Both stay in force for every thread made afterwards.
#include "platform/sandbox.h"

#ifdef TOLVA_FUZZ_SANDBOX

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void refuse(const char* what) {
  fprintf(stderr, "tolva (fuzz build): cannot enter the sandbox: %s: %s\n", what, strerror(errno));
  _exit(2);
}

// Every file right the running kernel's Landlock version knows.
uint64_t all_fs_rights(long abi) {
  uint64_t r = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
               LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
               LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) r |= 1ULL << 13;  // LANDLOCK_ACCESS_FS_REFER
  if (abi >= 3) r |= 1ULL << 14;  // LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 5) r |= 1ULL << 15;  // LANDLOCK_ACCESS_FS_IOCTL_DEV
  return r;
}

void allow_beneath(int ruleset, const char* path, uint64_t rights) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) refuse(path);
  struct landlock_path_beneath_attr rule = {};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    refuse(path);
  close(fd);
}

void close_files() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) refuse("Landlock");
  uint64_t all = all_fs_rights(abi);
  struct landlock_ruleset_attr attr = {};
  attr.handled_access_fs = all;
  int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) refuse("Landlock rule set");
  allow_beneath(ruleset, ".", all & ~uint64_t(LANDLOCK_ACCESS_FS_EXECUTE));
  allow_beneath(ruleset, "/proc", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) refuse("Landlock restriction");
  close(ruleset);
}

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the fuzzing sandbox knows the system calls of x86-64 and AArch64 only"
#endif

void close_programs() {
  constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
      // The x32 numbering would pass every test below under other numbers.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) refuse("seccomp");
}

void bound_file_size() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {rlim_t(16) << 20, rlim_t(16) << 20};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) refuse("file size limit");
}

}  // namespace

void sandbox_enter() {
  bound_file_size();
  close_files();
  close_programs();
}

#endif  // TOLVA_FUZZ_SANDBOX
