// errors.h - the numbered messages of tolva and the one way a run ends on
// an error.
//
// Every text tolva prints about itself comes from one table of numbered
// messages (messages.def); MSG_COUNT is their number.  An error is reported
// by number with printf-style arguments and always ends the run: nothing
// catches it.  The report goes to
// standard error as "\n\r", the message, "\n\r", two BEL characters and,
// when the failing place in the script is known, message 72 naming the file
// and line of the token the engine visited last (see frontend/token.h).
// When standard error is a terminal and the line's text was kept
// (frontend/source_lines.h), that line and a caret under the token follow.
//
// Standard output is flushed before anything is written to standard error.
#pragma once

#include <cstdint>

// One enumerator per message, MSG_NAME = number, from messages.def.
enum MessageId : uint16_t {
#define MESSAGE(id, name, text) MSG_##name = id,
#include "driver/messages.def"
#undef MESSAGE
  MSG_COUNT
};

// The text of message `id`; ids outside the table give the text of id 0.
const char* message_text(unsigned id);

// Prints message `id` as a printf format with the arguments to standard
// output.  Used for the usage screen only.
void print_message(unsigned id, ...);

// Reports message `id` (a printf format filled from the arguments: %d and
// %u take int/unsigned, %s a C string, %c an int) and ends the run with
// status 1 through fail_run(true).  When a report is already ending the run
// (an exit callback failed), the process ends at once with status 1 and
// nothing more is printed.
[[noreturn]] void report_error(unsigned id, ...);

// The same with a format text the caller already holds (builtins pass
// message_text(n) of their own message).
[[noreturn]] void report_error_text(const char* format, ...);

// Ends the run with status 1.  With `show_position` set, prints two BEL
// characters and, when known, the "Error near" line on standard error
// first.  Runs the exit callbacks (newest first) and flushes every stream.
// The script's abort() calls this with the flag clear.
[[noreturn]] void fail_run(bool show_position);

// True once a report (or fail_run) has begun ending the run.
bool error_reported();
