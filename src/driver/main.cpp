// main.cpp - the program entry of tolva.
#include "data/environment.h"
#include "data/memory.h"
#include "driver/entry.h"
#include "driver/location.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  // A process started without even a program name still gets one.
  static char fallback_name[] = "tolva";
  static char* fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || !argv || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  mem_install_failure_handler();
  clock_start();
  locate_interpreter(argv[0]);
  env_init();
  CommandLine cl;
  prepare_command_line(cl, argc, argv);
  run_command_line(cl);
}
