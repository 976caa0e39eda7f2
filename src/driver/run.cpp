// run.cpp - the exit callbacks and the normal end of a run.
#include "driver/run.h"

#include <cstdio>
#include <unistd.h>

#include "data/environment.h"
#include "driver/errors.h"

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

void exit_process(int status) {
  fflush(nullptr);
  _exit(status & 0xFF);
}
