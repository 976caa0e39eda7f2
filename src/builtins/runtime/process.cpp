// process.cpp - the process builtins: spawn (core table) and system (stdlib
// table).
//
// spawn builds an argument vector and starts the program from it with the
// host's path search (platform/process.h); no part of it passes through a
// shell, so spaces, quotes, ';', "$()" and newlines in a script's values
// reach the child as data.  Only system hands its command to a shell, which
// is its job.  Before either starts a child, the terminal gets its own modes
// back (echo, line editing) after the console has drawn what it owes the
// screen, every stream is flushed (so the script's output and the child's
// keep their order, and a file the script wrote is complete for the child)
// and the script's environment variables become the process environment;
// spawn also writes them into the parent's environment block (and the
// TOLVA_ENV_FILE changes), as the end of a run does.
//
// Choices for Linux: P_SWAP runs the child as P_WAIT does (there is no
// conventional memory to free, so no swap directories are needed).  A
// formatted system command is never cut to DOS's 125 characters: it runs
// whole (one longer than any text, 65534 characters, ends the run as
// sprintf's does, so nothing is ever cut).  Should the C library fail on a conversion of the format, the
// command would be incomplete, so it is not run at all: the result is -1
// with errno EOVERFLOW.  Floats are passed to spawn in "%f" form whatever
// their size.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builtins/runtime/format.h"
#include "builtins/runtime/text_arg.h"
#include "builtins/tables.h"
#include "data/environment.h"
#include "driver/errors.h"
#include "platform/console/console.h"
#include "platform/process.h"

namespace {

constexpr int32_t MODE_WAIT = 0;
constexpr int32_t MODE_OVERLAY = 2;
constexpr int32_t MODE_SWAP = 4;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a command text: white space between words skipped, a word
// ending only at a space, a double-quoted stretch (quotes kept) running to
// the next double quote or the end.  An empty or blank text gives one empty
// word.
std::vector<std::string> split_command(const char* s, int len) {
  std::vector<std::string> words;
  int i = 0;
  while (i < len && is_blank(s[i])) i++;
  if (i >= len) {
    words.emplace_back();
    return words;
  }
  while (i < len) {
    std::string w;
    while (i < len && s[i] != ' ') {
      if (s[i] == '"') {
        w += s[i++];
        while (i < len && s[i] != '"') w += s[i++];
        if (i < len) w += s[i++];
      } else {
        w += s[i++];
      }
    }
    words.push_back(std::move(w));
    while (i < len && is_blank(s[i])) i++;
  }
  return words;
}

// The string form of one extra spawn value; false when it has none.
bool value_text(Variable* v, std::string& out) {
  int dims = var_dims(v);
  VarType type = var_type(v);
  if (dims == 0) {
    char buf[32];
    switch (type) {
      case QEL_BYTE: {
        uint8_t b = var_get_byte(v);
        if (b == 0) return false;
        out.assign(1, (char)b);
        return true;
      }
      case QEL_INT:
        snprintf(buf, sizeof buf, "%ld", (long)var_get_long(v));
        out = buf;
        return true;
      case QEL_FLOAT: {
        double f = var_get_float(v);
        int n = snprintf(nullptr, 0, "%f", f);
        if (n < 0) return false;
        out.resize((size_t)n + 1);
        snprintf(out.data(), out.size(), "%f", f);
        out.resize((size_t)n);
        return true;
      }
      default:
        return false;
    }
  }
  if (dims == 1 && type == QEL_BYTE && !var_is_null(v)) {
    TextView t = text_of(v);
    if (t.len == 0) return false;
    out.assign(t.p, (size_t)t.len);
    return true;
  }
  return false;
}

// Appends the string form of extra value number `position` (from 1) to
// `words`; message 97 when it has none.
void add_value(std::vector<std::string>& words, Variable* v, int position) {
  std::string text;
  if (!value_text(v, text)) report_error(MSG_SPAWN_PARAMETER, position);
  words.push_back(std::move(text));
}

// Draws what the console still owes the screen, gives the terminal its own
// modes back (all of them, with `for_good`, when the child replaces the
// interpreter), flushes every stream and brings the script's environment
// variables into the process environment before a child runs.
void prepare_child(bool for_good) {
  if (for_good) {
    console_restore();
  } else {
    console_update();
    console_release();
  }
  fflush(nullptr);
  env_sync();
}

void bi_spawn(CallContext& ctx) {
  int32_t mode = arg_long(ctx, 0);
  if (mode != MODE_WAIT && mode != MODE_OVERLAY && mode != MODE_SWAP)
    report_error(MSG_SPAWN_MODE, (int)mode);
  Variable* command = arg_get_checked(ctx, 1, ARG_STRING);
  TextView ct = text_of(command);

  std::vector<std::string> words;
  int argc = arg_count(ctx);
  if (argc == 2) {
    words = split_command(ct.p, ct.len);
  } else {
    words.emplace_back(ct.p, (size_t)ct.len);
    Variable* third = arg_get(ctx, 2);
    if (argc == 3 && var_dims(third) >= 1 && !(var_dims(third) == 1 && var_type(third) == QEL_BYTE)) {
      int high = var_span(third);
      for (int i = 0; i <= high; ++i) {
        Variable* e = var_element(third, i);
        std::string text;
        bool ok = value_text(e, text);
        var_free(e);
        if (!ok) report_error(MSG_SPAWN_PARAMETER, i + 1);
        words.push_back(std::move(text));
      }
    } else {
      for (int i = 2; i < argc; ++i) add_value(words, arg_get(ctx, i), i - 1);
    }
  }

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  prepare_child(mode == MODE_OVERLAY);
  env_write_back();  // spawn, unlike system, also updates the parent's block
  int result = mode == MODE_OVERLAY ? overlay_program(argv.data()) : run_program(argv.data());
  return_long(ctx, result);
}

void bi_system(CallContext& ctx) {
  int argc = arg_count(ctx);
  int first = 0;
  bool swap = false;
  Variable* a0 = arg_get(ctx, 0);
  if (var_dims(a0) == 0 && var_is_numeric(a0) && var_get_float(a0) == MODE_SWAP) {
    swap = true;
    first = 1;
  }

  std::string command;
  bool null_command = false;
  if (first == argc - 1 || first >= argc) {
    Variable* c = arg_get(ctx, first);
    if (var_is_null(c)) {
      null_command = true;
    } else {
      std::string spare;
      int len = 0;
      const char* s = text_cstr(arg_get_checked(ctx, first, ARG_STRING), spare, &len);
      command.assign(s, (size_t)len);
    }
  } else if (!format_output(ctx, first, false, command)) {
    errno = EOVERFLOW;
    return_long(ctx, -1);
    return;
  }

  prepare_child(false);
  const char* shell = "/bin/sh";
  if (swap) {
    const char* comspec = getenv("COMSPEC");
    if (comspec && *comspec) shell = comspec;
  }
  std::string shell_name(shell);  // the environment may change under us
  if (null_command || (swap && command.empty())) {
    return_long(ctx, program_available(shell_name.c_str()) ? 1 : 0);
    return;
  }
  return_long(ctx, run_shell_command(shell_name.c_str(), command.c_str()));
}

const BuiltinEntry kSpawnRows[] = {
    {"spawn", bi_spawn, 2, ARGS_ANY},
};

const BuiltinEntry kSystemRows[] = {
    {"system", bi_system, 1, ARGS_ANY},
};

}  // namespace

Rows spawn_rows() { return Rows(kSpawnRows); }
Rows system_command_rows() { return Rows(kSystemRows); }
