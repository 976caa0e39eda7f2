// process.cpp - running child programs on the host (posix_spawnp, execvp,
// waitpid).
#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// The result of a wait status as a script sees it.
int child_result(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int run_program(char* const argv[]) {
  // Ignore the break keys while the child runs; whatever the interpreter
  // had installed comes back afterwards.  The child gets them at their
  // defaults, unless the interpreter itself was started with them ignored.
  struct sigaction ignore{}, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  int rc;
  posix_spawnattr_t attr;
  bool have_attr = (rc = posix_spawnattr_init(&attr)) == 0;
  pid_t pid = -1;
  if (have_attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
  }
  int result = -1;
  if (rc == 0) {
    int status = 0;
    pid_t w;
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0)
      rc = errno;
    else
      result = child_result(status);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (result == -1) errno = rc;
  return result;
}

int overlay_program(char* const argv[]) {
  execvp(argv[0], argv);
  return -1;
}

int run_shell_command(const char* shell, const char* command) {
  char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  return run_program(argv);
}

bool program_available(const char* name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name[0] != 0) {
    if (strchr(name, '/')) {
      if (executable(name)) return true;
    } else {
      const char* path = getenv("PATH");
      std::string list = path ? path : "/bin:/usr/bin";
      size_t i = 0;
      while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        std::string candidate = j > i ? list.substr(i, j - i) : std::string(".");
        candidate += '/';
        candidate += name;
        if (executable(candidate)) return true;
        i = j + 1;
      }
    }
  }
  errno = ENOENT;
  return false;
}
