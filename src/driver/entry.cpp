// entry.cpp - command text, argument vector, usage screen and prompt, and
// the run of _GlobalInitialization and main.
#include "driver/entry.h"
#include "frontend/token.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/bound_program.h"
#include "driver/errors.h"
#include "driver/location.h"
#include "driver/run.h"
#include "engine/api.h"
#include "frontend/function.h"
#include "frontend/source_lines.h"
#include "frontend/tokenizer.h"
#include "platform/line_editor.h"

namespace {

const char OPERATOR_CHARS[] = "+-<>&|=!*/%^~?:,{};()[].'\"`#";

// White space of the command line; a NUL counts as white space too.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0; }

inline bool is_operator_char(char c) { return c != 0 && strchr(OPERATOR_CHARS, c) != nullptr; }

// Characters that end a directory part or begin an extension; they may
// appear in a file name although they are operator characters.
inline bool is_path_char(char c) { return c == ':' || c == '\\' || c == '.' || c == '/'; }

inline bool ends_directory(char c) { return c == ':' || c == '\\' || c == '/'; }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// The file-name part of `name`: after its last '\', '/' or ':'.
const char* file_part(const char* name, size_t length) {
  const char* part = name;
  for (size_t i = 0; i < length; ++i)
    if (ends_directory(name[i])) part = name + i + 1;
  return part;
}

void trim(CommandLine& cl) {
  while (cl.length && is_space(cl.text[0])) ++cl.text, --cl.length;
  while (cl.length && is_space(cl.text[cl.length - 1])) --cl.length;
}

void replace_argv(CommandLine& cl, int argc, char** argv) {
  if (cl.argv_built) {
    for (int i = 0; i < cl.argc; ++i) mem_free(cl.argv[i]);
    mem_free(cl.argv);
  }
  cl.argc = argc;
  cl.argv = argv;
  cl.argv_built = true;
}

// A new vector of `count` + 1 slots (the last null).
char** new_vector(size_t count) {
  char** v = (char**)mem_alloc((count + 1) * sizeof(char*));
  v[count] = nullptr;
  return v;
}

// A byte-array string holding `text` with its terminating zero.
Variable* new_string(const char* text) {
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(s, text, 0, (int)strlen(text) + 1);
  var_mark_string(s);
  return s;
}

// argv for main: a two-dimensional byte array of strings.
Variable* make_argv(const std::vector<const char*>& args) {
  Variable* arr = var_new(nullptr, QEL_BYTE, 2);
  for (size_t i = 0; i < args.size(); ++i) {
    Variable* row = var_element(arr, (int)i);
    Variable* s = new_string(args[i]);
    var_assign(row, s);
    var_free(s);
    var_free(row);
  }
  var_mark_string(arr);
  return arr;
}

// The status a function returned (a result of call_function, released
// here): its value as a 32-bit integer.
int32_t take_status(Variable* v) {
  int32_t status = var_dims(v) == 0 ? var_get_long(v) : 0;
  var_free(v);
  return status;
}

void release_command_line(CommandLine& cl) {
  if (cl.argv_built) replace_argv(cl, 0, nullptr);
  mem_free(cl.text_buffer);
  cl.text_buffer = nullptr;
  mem_free(cl.bind_target);
  cl.bind_target = nullptr;
}

}  // namespace

char* join_arguments(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (i > 1) text += ' ';
    bool quote = arg[0] == 0 || strpbrk(arg, " \t\n\r") != nullptr;
    if (quote) text += '"';
    text += arg;
    if (quote) text += '"';
  }
  return text_dup_n(text.data(), text.size());
}

size_t bind_option(CommandLine& cl, const char* text, size_t length) {
  static const char OPTION[] = "/BIND=";
  if (length < 6) return 0;
  for (int i = 0; i < 6; ++i)
    if (lower(text[i]) != lower(OPTION[i])) return 0;
  size_t n = 0;
  while (6 + n < length && !is_space(text[6 + n])) ++n;
  if (n == 0) return 0;
  const char* name = text + 6;
  const char* file = file_part(name, n);
  bool has_extension = memchr(file, '.', (size_t)(name + n - file)) != nullptr;
  mem_free(cl.bind_target);
  cl.bind_target = (char*)mem_alloc(n + 5);
  memcpy(cl.bind_target, name, n);
  strcpy(cl.bind_target + n, has_extension ? "" : ".exe");
  return 6 + n;
}

void normalize_command_text(CommandLine& cl) {
  for (;;) {
    trim(cl);
    if (cl.length > 1 && (cl.text[0] == '"' || cl.text[0] == '\'') && cl.text[cl.length - 1] == cl.text[0]) {
      ++cl.text;
      cl.length -= 2;
    }
    trim(cl);
    if (cl.length == 0) return;
    size_t used = bind_option(cl, cl.text, cl.length);
    if (used == 0) return;
    cl.text += used;
    cl.length -= used;
  }
}

void split_command_text(CommandLine& cl) {
  std::vector<char*> words;
  words.push_back(text_dup(cl.argv[0]));
  const char* t = cl.text;
  size_t len = cl.length, i = 0;
  while (i < len) {
    size_t start = i, end;
    if (t[i] == '"') {
      start = end = i + 1;
      while (end < len && t[end] != '"') ++end;
    } else {
      end = i;
      while (end < len && !is_space(t[end])) ++end;
    }
    words.push_back(text_dup_n(t + start, end - start));
    i = end;
    if (i < len && t[i] == '"') ++i;
    while (i < len && is_space(t[i])) ++i;
  }
  char** v = new_vector(words.size());
  memcpy(v, words.data(), words.size() * sizeof(char*));
  replace_argv(cl, (int)words.size(), v);
}

void show_usage() {
  show_version();
  for (unsigned id = 5; id <= 7; ++id) print_message(id);
  print_message(8, "QEL");
  print_message(9, "BAT", "GOTO TOLVA_EXIT", ":TOLVA_EXIT");
  for (unsigned id : {10u, 11u, 12u, 2u, 3u, 4u}) print_message(id);
}

char* read_whole_line(FILE* in) {
  size_t cap = 304, n = 0;
  char* line = (char*)mem_alloc(cap);
  int c = EOF;
  while ((c = getc(in)) != EOF) {
    if (n + 2 > cap) {
      cap *= 2;
      line = (char*)mem_realloc(line, cap);
    }
    line[n++] = (char)c;
    if (c == '\n') break;
  }
  if (n == 0) {
    mem_free(line);
    return nullptr;
  }
  line[n] = 0;
  return line;
}

bool is_possible_file_name(const char* arg) {
  for (; *arg; ++arg)
    if (is_operator_char(*arg) && !is_path_char(*arg)) return false;
  return true;
}

void show_version() { print_message(1, 1, 9, TOLVA_EDITION); }

bool host_option(int argc, char** argv) {
  // Only the exact lower-case spellings, alone on the command line: as code
  // each of them ends in an error (an undefined script variable, or a "?"
  // without ":"), so no working script line is taken away.  Upper-case
  // forms such as -H name environment variables and stay code.
  if (argc != 2) return false;
  const char* a = argv[1];
  if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcmp(a, "-?")) {
    show_usage();
    return true;
  }
  if (!strcmp(a, "--version")) {
    show_version();
    return true;
  }
  return false;
}

void prepare_command_line(CommandLine& cl, int argc, char** argv) {
  cl.argc = argc;
  cl.argv = argv;
  cl.argv_built = false;

  // The command text.
  cl.text_buffer = join_arguments(argc, argv);
  cl.text = cl.text_buffer;
  cl.length = strlen(cl.text_buffer);
  normalize_command_text(cl);

  // Nothing given: usage screen and one line from the prompt.
  if (cl.length == 0) {
    show_usage();
    char* line = nullptr;
    if (line_editing_available()) {
      // On a terminal the line is edited; the screen shows the same.
      fputs("\n", stdout);
      std::string typed;
      if (read_edited_line("Code: ", &typed)) line = text_dup_n(typed.data(), typed.size());
    } else {
      fputs("\nCode: ", stdout);
      fflush(stdout);
      line = read_whole_line(stdin);
    }
    if (line) {
      mem_free(cl.text_buffer);
      cl.text_buffer = line;
      cl.text = line;
      cl.length = strlen(line);
      normalize_command_text(cl);
    }
  }

  // A typed line gives the argument vector.
  if (cl.length > 0 && cl.argc < 2) split_command_text(cl);

  // /BIND= arguments leave the vector (the text has lost them already).
  while (cl.argc > 1 && bind_option(cl, cl.argv[1], strlen(cl.argv[1]))) {
    if (cl.argv_built) mem_free(cl.argv[1]);
    memmove(cl.argv + 1, cl.argv + 2, (size_t)(cl.argc - 2) * sizeof(char*));
    --cl.argc;
    cl.argv[cl.argc] = nullptr;
  }

  // A bare name that can only be a file gets the extension .QEL.
  if (cl.argc > 1 && is_possible_file_name(cl.argv[1])) {
    const char* arg = cl.argv[1];
    const char* file = file_part(arg, strlen(arg));
    const char* dot = strchr(file, '.');
    bool has_name = dot ? dot > file : *file != 0;
    bool next_ok = cl.argc == 2 || !(cl.argv[2][0] == 0 || is_operator_char(cl.argv[2][0]));
    if (has_name && !dot && next_ok) {
      note_bare_script_name(arg);
      char** v = new_vector((size_t)cl.argc);
      for (int i = 0; i < cl.argc; ++i) {
        if (i == 1) {
          size_t n = strlen(arg);
          v[i] = (char*)mem_alloc(n + 5);
          memcpy(v[i], arg, n);
          memcpy(v[i] + n, ".QEL", 5);
        } else {
          v[i] = text_dup(cl.argv[i]);
        }
      }
      replace_argv(cl, cl.argc, v);
    }
  }
}

namespace {

// The profile's file (TOLVA_PROFILE), read once at start-up; empty: none.
std::string g_profile_path;

// Reads TOLVA_PROFILE.  When it names a file, the writing of the profile is
// registered ahead of the builtins' exit callbacks, so that it runs after
// them (newest first): the atexit functions and the closing of the
// script's files are in the profile.
void read_profile_setting() {
  const char* path = getenv("TOLVA_PROFILE");
  if (!path || !*path) return;
  g_profile_path = path;
  add_exit_callback(profile_finish);
}

// Runs _GlobalInitialization and then main, when there is one, with `args`
// as its argv; answers the status.
int32_t run_program(const std::vector<const char*>& args) {
  if (!g_profile_path.empty()) profile_start(g_profile_path.c_str());
  int32_t status = 0;
  FunctionDef* init = find_function("_GlobalInitialization", true);
  if (Variable* r = call_function(nullptr, init, nullptr, 0)) status = take_status(r);

  if (FunctionDef* main_fn = find_function("main", false)) {
    // argc and argv are the driver's; main may assign to them.
    Variable* main_args[2] = {var_new_long((int32_t)args.size()), make_argv(args)};
    if (Variable* r = call_function(nullptr, main_fn, main_args, 2)) status = take_status(r);
    var_free(main_args[0]);
    var_free(main_args[1]);
  }
  return status;
}

}  // namespace

void run_command_line(CommandLine& cl) {
  if (cl.length == 0 && cl.argc <= 1) {
    release_command_line(cl);
    finish_run(0);
  }

  read_profile_setting();
  register_all_builtins();
  // Reports on a terminal show the source line; its text is kept as it is
  // read.
  if (isatty(STDERR_FILENO)) keep_source_lines();
  char* code = text_dup_n(cl.text, cl.length);
  char* path = tokenize(cl.argc > 1 ? cl.argv[1] : nullptr, code);
  mem_free(code);

  if (cl.bind_target) {
    write_bound_program(cl.bind_target);
    mem_free(path);
    release_command_line(cl);
    finish_run(0);
  }

  std::vector<const char*> args;
  if (path) {
    args.push_back(path);
    for (int i = 2; i < cl.argc; ++i) args.push_back(cl.argv[i]);
  } else {
    args.push_back(cl.argv[0]);
  }
  int32_t status = run_program(args);

  mem_free(path);
  release_command_line(cl);
  finish_run((uint16_t)((uint32_t)status & 0xFFFF));
}

void run_bound_program(int argc, char** argv) {
  read_profile_setting();
  register_all_builtins();
  read_bound_program();
  std::vector<const char*> args(argv, argv + argc);
  int32_t status = run_program(args);
  finish_run((uint16_t)((uint32_t)status & 0xFFFF));
}
