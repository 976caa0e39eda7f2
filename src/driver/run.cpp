// run.cpp - the exit callbacks and the normal end of a run.
#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "data/environment.h"
#include "driver/errors.h"
#include "platform/console/console.h"

namespace {

struct ExitEntry {
  ExitCallback cb;
  ExitEntry* next;
};

ExitEntry* g_exit_list = nullptr;
bool g_exiting = false;

}  // namespace

void add_exit_callback(ExitCallback cb) {
  g_exit_list = new ExitEntry{cb, g_exit_list};
}

void run_exit_callbacks() {
  while (ExitEntry* e = g_exit_list) {
    g_exit_list = e->next;
    ExitCallback cb = e->cb;
    delete e;
    cb();
  }
}

void finish_run(uint16_t status) {
  // exit() while the run is already ending, normally or through an error.
  if (g_exiting || error_reported()) report_error(MSG_EXIT_RECURSIVE);
  g_exiting = true;
  env_sync();
  env_write_back();
  run_exit_callbacks();
  exit_process(status);
}

namespace {

int g_stdout_error = 0;  // the first error seen flushing standard output

// Flushes `fp`: 0 when everything written to it arrived, else the error
// (EIO when the host no longer says which).
int stream_error(FILE* fp) {
  errno = 0;
  if (fflush(fp) == 0 && !ferror(fp)) return 0;
  return errno ? errno : EIO;
}

}  // namespace

void flush_stdout() {
  int e = stream_error(stdout);
  if (e && !g_stdout_error) g_stdout_error = e;
}

// Output that could not be written makes the run a failure, as for the
// standard tools: a full disk behind standard output is reported on
// standard error and ends with status 1; lost standard error can only end
// with status 1.  A reader that went away (EPIPE, when SIGPIPE is ignored)
// is no error of the run.
void exit_process(int status) {
  console_restore();
  flush_stdout();
  int out = g_stdout_error;
  fflush(nullptr);
  if (out && out != EPIPE) {
    fputs("\n\r", stderr);
    fprintf(stderr, message_text(MSG_OUTPUT_LOST), "standard output", strerror(out));
    fputs("\n\r", stderr);
    status = 1;
  }
  int err = stream_error(stderr);
  if (err && err != EPIPE) status = 1;
  _exit(status & 0xFF);
}
