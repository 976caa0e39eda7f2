// registry.cpp - registration and lookup of the builtin tables, the call of
// a builtin row (its argument count checked) and the predefined constants.
#include "builtins/core/registry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "builtins/tables.h"
#include "data/value.h"
#include "driver/errors.h"
#include "driver/run.h"
#include "frontend/function.h"
#include "frontend/source.h"
#include "engine/api.h"

// Builtin tables live on a linked list headed by g_registrations, which register_builtins extends
// at the front and the lookups walk from there. register_all_builtins fills the list at start-up
// and turns the constants into macros through the define functions. A row found by builtin_lookup
// is later run through BuiltinFunction::call, which checks the argument count first.
const char* const TOLVA_EDITION = "tolva 1.9 for Linux";

namespace {

// One registered table: its row segments in order.  Registrations form a
// list with the newest first.
struct Registration {
  // Spans only refer to their rows, so the row arrays must outlive the registration; the tables'
  // static arrays do.
  std::vector<Rows> segments;
  Registration* next;
};

Registration* g_registrations = nullptr;

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// The end is tested after the comparison, so "get" against "getch" fails at 0 versus 'c' and
// neither pointer runs past its terminator.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
    if (*a == 0) return true;
  }
}


}  // namespace

void register_builtins(std::initializer_list<Rows> rows, void (*exit_callback)()) {
  g_registrations = new Registration{std::vector<Rows>(rows), g_registrations};
  if (exit_callback) add_exit_callback(exit_callback);
}

std::vector<std::vector<const BuiltinEntry*>> registered_tables() {
  std::vector<std::vector<const BuiltinEntry*>> tables;
  for (Registration* r = g_registrations; r; r = r->next) {
    std::vector<const BuiltinEntry*> rows;
    for (Rows seg : r->segments)
      for (const BuiltinEntry& e : seg)
        if (e.name) rows.push_back(&e);
    // The list runs newest first, so inserting each table at the front restores registration
    // order.
    tables.insert(tables.begin(), std::move(rows));
  }
  return tables;
}

// A name in a later table hides the same name in an earlier one; within a table the first matching
// row wins. The result points into the row array itself, or is null when nothing matches.
const BuiltinEntry* builtin_lookup(const char* name) {
  for (Registration* r = g_registrations; r; r = r->next)
    for (Rows seg : r->segments)
      for (const BuiltinEntry& e : seg)
        if (e.name && same_name(e.name, name)) return &e;
  return nullptr;
}

void BuiltinFunction::call(CallContext& ctx) {
  const BuiltinEntry* e = entry;
  // Handlers such as peek read their required arguments without checking the count, so this test
  // has to come before the handler runs.
  if (ctx.argc < e->min_args || (e->max_args != ARGS_ANY && ctx.argc > e->max_args))
    report_error(MSG_PARAMETER_COUNT, (int)ctx.argc, call_name(ctx));
  e->handler(ctx);
}

void define_long(const char* name, int32_t value) {
  // The longest value, -2147483648, needs 12 bytes with its terminator.
  char text[16];
  snprintf(text, sizeof text, "%d", (int)value);
  define_macro(name, text);
}

void define_float(const char* name, double value) {
  char text[40];
  // %g keeps six significant digits: 18.2 stays 18.2, but 1234567 would become 1.23457e+06.
  snprintf(text, sizeof text, "%g", value);
  define_macro(name, text);
}

void define_string(const char* name, const char* text) { define_macro(name, text); }


void register_all_builtins() {
  define_macro("_DOS_", "1");

  // core: data, BLObs, file names, screen, spawn
  static const struct { const char* name; int32_t value; } core_constants[] = {
      {"UWORD8", -1},       {"SWORD8", -2},       {"UWORD16", -3},      {"SWORD16", -4},
      {"UWORD32", -5},      {"SWORD32", -6},      {"FLOAT32", -7},      {"FLOAT64", -8},
      {"FLOAT80", -9},      {"QEL_UNKNOWN", 0},   {"QEL_STRUCT", 1},    {"QEL_BYTE", 2},
      {"QEL_INT", 3},       {"QEL_FLOAT", 4},     {"FATTR_RDONLY", 1},  {"FATTR_HIDDEN", 2},
      {"FATTR_SYSTEM", 4},  {"FATTR_SUBDIR", 16}, {"FATTR_ARCHIVE", 32}, {"VERSION_MAJOR", 1},
      {"VERSION_MINOR", 9}, {"P_WAIT", 0},        {"P_SWAP", 4},        {"P_OVERLAY", 2},
  };
  // Codes -1 to -9 must match the cases in the blob codec's encode_layout and decode.
  for (const auto& c : core_constants) define_long(c.name, c.value);
  // The added quotes make the macro expand to a string literal.
  std::string version = std::string("\"") + TOLVA_EDITION + "\"";
  define_string("VERSION_STRING", version.c_str());
  register_builtins({core_data_rows(), core_blob_rows(), core_address_rows(), filename_rows(),
                     screen_rows(), spawn_rows()},
                    nullptr);

  register_builtins({keyboard_rows()}, nullptr);
  register_builtins({ctype_rows()}, nullptr);
  register_builtins({machine_rows()}, nullptr);
  register_builtins({math_rows()}, nullptr);

  // Expanding to a call makes each use of errno fetch the value anew.
  define_string("errno", "__errno()");
  register_builtins({assert_rows()}, nullptr);

  register_builtins({varargs_rows()}, nullptr);

  define_long("EOF", -1);
  define_long("SEEK_SET", 0);
  define_long("SEEK_CUR", 1);
  define_long("SEEK_END", 2);
  define_long("stdin", 98);
  define_long("stdout", 99);
  define_long("stderr", 100);
  register_builtins({format_rows(), stream_rows()}, stream_exit);

  define_long("NULL", 0);
  define_long("FALSE", 0);
  define_long("TRUE", 1);
  define_long("EXIT_FAILURE", 1);
  define_long("EXIT_SUCCESS", 0);
  define_long("RAND_MAX", 32767);
  register_builtins({stdlib_rows(), system_command_rows()}, stdlib_exit);

  register_builtins({string_rows()}, nullptr);

  // Suspend converts milliseconds with the same rate: 1000 ms gives 18 ticks after truncation.
  define_float("CLOCKS_PER_SEC", 18.2);
  register_builtins({time_rows()}, nullptr);
}
