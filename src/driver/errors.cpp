// errors.cpp - the message table, error reports and the end of a failed run.
#include "driver/errors.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "driver/run.h"
#include "frontend/source_lines.h"
#include "frontend/token.h"

namespace {

const char* const kMessages[] = {
#define MESSAGE(id, name, text) text,
#include "driver/messages.def"
#undef MESSAGE
};

// The table is indexed by number, so every row must stand at its own place.
constexpr unsigned kNumbers[] = {
#define MESSAGE(id, name, text) id,
#include "driver/messages.def"
#undef MESSAGE
};
constexpr bool numbers_in_order() {
  for (unsigned i = 0; i < sizeof kNumbers / sizeof kNumbers[0]; ++i)
    if (kNumbers[i] != i) return false;
  return true;
}
static_assert(numbers_in_order(), "messages.def rows must be numbered 0, 1, 2, ... in order");

bool g_reported = false;

// Writes "\n\r", the formatted message and "\n\r" on standard error.
[[noreturn]] void report_v(const char* format, va_list ap) {
  if (g_reported) exit_process(1);
  flush_stdout();
  fputs("\n\r", stderr);
  vfprintf(stderr, format, ap);
  fputs("\n\r", stderr);
  fail_run(true);
}

}  // namespace

const char* message_text(unsigned id) {
  return id < MSG_COUNT ? kMessages[id] : kMessages[0];
}

void print_message(unsigned id, ...) {
  va_list ap;
  va_start(ap, id);
  vprintf(message_text(id), ap);
  va_end(ap);
}

void report_error(unsigned id, ...) {
  va_list ap;
  va_start(ap, id);
  report_v(message_text(id), ap);
}

void report_error_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  report_v(format, ap);
}

void fail_run(bool show_position) {
  if (g_reported) exit_process(1);
  g_reported = true;
  flush_stdout();
  if (show_position) {
    fputs("\a\a", stderr);
    const char* file;
    unsigned line, column;
    if (token_position(&file, &line, &column)) {
      fprintf(stderr, message_text(MSG_ERROR_NEAR), file, line);
      // On a terminal the line itself follows, with a caret under the
      // token.
      if (g_keep_source_lines && isatty(STDERR_FILENO)) fputs(source_context(file, line, column).c_str(), stderr);
    }
  }
  run_exit_callbacks();
  exit_process(1);
}

bool error_reported() { return g_reported; }
