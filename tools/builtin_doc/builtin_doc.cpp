// builtin_doc.cpp - writes the builtin reference (doc/builtins.md) from the
// registered builtin tables themselves, so that it cannot drift from them.
//
//   tolva_builtindoc                 the reference on standard output
//   tolva_builtindoc --check FILE    exit 1 when FILE differs from it
//   tolva_builtindoc --write FILE    writes it into FILE
//                                    (cmake --build build --target builtin_reference)
//
// Names, argument counts, the grouping into tables and their order come
// from the registered rows; argument kinds, result and purpose come from the
// one description table, descriptions.def, keyed by name.  A registered
// builtin without a description is an error (exit 2) in both modes, so a
// new row cannot land undescribed.  The predefined constants are listed
// with the text the macro table holds for them; a macro defined at start-up
// without a line in descriptions.def, or a line for a constant that is not
// defined, is an error too.  Described builtins that no table holds
// yet are listed at the end as not in this build.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "frontend/source.h"

namespace {

struct Description {
  const char* name;
  const char* arguments;
  const char* result;
  const char* text;
};

const Description kDescriptions[] = {
#define DESCRIBE(name, arguments, result, text) {#name, arguments, result, text},
#define STRUCTURE(kind, builtins, members)
#define CONSTANT(name, meaning)
#include "descriptions.def"
#undef DESCRIBE
#undef STRUCTURE
#undef CONSTANT
};

// A kind of structure that builtins make or take, with its members.
struct Structure {
  const char* kind;
  const char* builtins;
  const char* members;
};

const Structure kStructures[] = {
#define DESCRIBE(name, arguments, result, text)
#define STRUCTURE(kind, builtins, members) {kind, builtins, members},
#define CONSTANT(name, meaning)
#include "descriptions.def"
#undef DESCRIBE
#undef STRUCTURE
#undef CONSTANT
};

struct Constant {
  const char* name;
  const char* meaning;
};

const Constant kConstants[] = {
#define DESCRIBE(name, arguments, result, text)
#define STRUCTURE(kind, builtins, members)
#define CONSTANT(name, meaning) {#name, meaning},
#include "descriptions.def"
#undef DESCRIBE
#undef STRUCTURE
#undef CONSTANT
};

// The tables in their order of registration, with what each holds.
const struct {
  const char* name;
  const char* holds;
} kTables[] = {
    {"core", "data and types, BLObs, absolute memory, file names, the screen, spawn"},
    {"keyboard", "keys from the console"},
    {"ctype", "character classes"},
    {"system", "interrupts, I/O ports and addresses of the DOS machine"},
    {"math", "the C math functions"},
    {"assert", "assertions and the error number"},
    {"varargs", "variable arguments"},
    {"stdio", "formatted input and output, file streams"},
    {"stdlib", "conversions, random numbers, sorting, the environment, the end of a run, commands"},
    {"string", "strings and memory"},
    {"time", "the clock and calendar time"},
};
constexpr size_t kTableCount = sizeof kTables / sizeof kTables[0];

const Description* find_description(const char* name) {
  for (const Description& d : kDescriptions)
    if (strcmp(d.name, name) == 0) return &d;
  return nullptr;
}

std::string cell(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '|') out += '\\';
    out += *p;
  }
  return out;
}

std::string count_text(const BuiltinEntry& e) {
  if (e.max_args == ARGS_ANY) return e.min_args == 0 ? "any" : std::to_string(e.min_args) + " or more";
  if (e.min_args == e.max_args) return std::to_string(e.min_args);
  return std::to_string(e.min_args) + " to " + std::to_string(e.max_args);
}

std::string reference(const std::vector<std::vector<const BuiltinEntry*>>& tables) {
  std::string out;
  out += "# Builtin functions\n\n";
  out += "<!-- Generated from the builtin tables by tolva_builtindoc (tools/builtin_doc);\n";
  out += "     do not edit. After changing a table or a description, run\n";
  out += "     cmake --build build --target builtin_reference -->\n\n";
  out +=
      "Every builtin function a script can call, grouped by the table that\n"
      "holds it, the tables in the order they are registered. Names ignore\n"
      "case. A later table is searched first, and a script function of the\n"
      "same name comes before any builtin.\n\n"
      "*Count* is the number of arguments a call may pass; another count ends\n"
      "the run with message 106. An argument named *variable* or\n"
      "*destination* is written to: pass the variable itself. A *string* is a\n"
      "byte array ending in a zero; a *view* is an array that starts inside\n"
      "another one (`p - s` gives its index); *file* is a value from `fopen`\n"
      "or one of `stdin`, `stdout`, `stderr`; a *BLOb type* is one of the\n"
      "constants `UWORD8` to `FLOAT80`. An optional argument left out takes\n"
      "the default its row names. The members of the structures that\n"
      "builtins make or take are listed after the tables.\n";
  for (size_t t = 0; t < tables.size(); ++t) {
    out += "\n## The " + std::string(kTables[t].name) + " table: " + kTables[t].holds + "\n\n";
    if (tables[t].empty()) {
      out += "No builtin of this table is in this build yet.\n";
      continue;
    }
    out += "| builtin | count | arguments | result | what it does |\n";
    out += "|---|---|---|---|---|\n";
    for (const BuiltinEntry* e : tables[t]) {
      const Description* d = find_description(e->name);
      out += "| `" + std::string(e->name) + "` | " + count_text(*e) + " | " + cell(d->arguments) + " | " +
             cell(d->result) + " | " + cell(d->text) + " |\n";
    }
  }
  out += "\n## Structures\n\n";
  out += "The structures builtins make, with their members in the order they are\n";
  out += "made (member names ignore case), and those they take.\n\n";
  out += "| structure | builtins | members |\n";
  out += "|---|---|---|\n";
  for (const Structure& s : kStructures)
    out += "| " + cell(s.kind) + " | " + cell(s.builtins) + " | " + cell(s.members) + " |\n";
  out += "\n## Predefined constants\n\n";
  out += "Constants are macros, replaced by their text wherever the name is used\n";
  out += "(without regard to case, so `null` is 0 too); `#define` may redefine them.\n\n";
  out += "| constant | text | meaning |\n";
  out += "|---|---|---|\n";
  for (const Constant& c : kConstants) {
    const char* text = find_macro(c.name, strlen(c.name));
    out += "| `" + std::string(c.name) + "` | `" + cell(text ? text : "") + "` | " + cell(c.meaning) + " |\n";
  }
  std::set<std::string> registered;
  for (const auto& table : tables)
    for (const BuiltinEntry* e : table) registered.insert(e->name);
  std::string missing;
  for (const Description& d : kDescriptions)
    if (!registered.count(d.name))
      missing += "| `" + std::string(d.name) + "` | " + cell(d.arguments) + " | " + cell(d.result) + " | " +
                 cell(d.text) + " |\n";
  if (!missing.empty()) {
    out += "\n## Not in this build yet\n\n";
    out += "These builtins belong to the language but no table of this build holds\n";
    out += "them yet; calling one ends the run with message 49.\n\n";
    out += "| builtin | arguments | result | what it does |\n";
    out += "|---|---|---|---|\n";
    out += missing;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  mem_install_failure_handler();
  register_all_builtins();
  std::vector<std::vector<const BuiltinEntry*>> tables = registered_tables();
  if (tables.size() != kTableCount) {
    fprintf(stderr, "tolva_builtindoc: %zu tables registered, %zu named here\n", tables.size(), kTableCount);
    return 2;
  }
  int undescribed = 0;
  for (const auto& table : tables)
    for (const BuiltinEntry* e : table)
      if (!find_description(e->name)) {
        fprintf(stderr, "tolva_builtindoc: builtin %s has no description in tools/builtin_doc/descriptions.def\n",
                e->name);
        ++undescribed;
      }
  for (const Constant& c : kConstants)
    if (!find_macro(c.name, strlen(c.name))) {
      fprintf(stderr, "tolva_builtindoc: constant %s is described but not defined\n", c.name);
      ++undescribed;
    }
  std::vector<std::string> macros;
  for_each_macro([](const char* name, const char*, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
  }, &macros);
  for (const std::string& m : macros) {
    bool listed = false;
    for (const Constant& c : kConstants) listed = listed || m == c.name;
    if (!listed) {
      fprintf(stderr, "tolva_builtindoc: constant %s has no line in tools/builtin_doc/descriptions.def\n",
              m.c_str());
      ++undescribed;
    }
  }
  if (undescribed) return 2;

  std::string text = reference(tables);
  if (argc == 3 && strcmp(argv[1], "--check") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "tolva_builtindoc: cannot read %s\n", argv[2]);
      return 1;
    }
    if (committed != text) {
      fprintf(stderr,
              "tolva_builtindoc: %s differs from the builtin tables; run\n"
              "    cmake --build build --target builtin_reference\n",
              argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--write") == 0) {
    FILE* f = fopen(argv[2], "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
      fprintf(stderr, "tolva_builtindoc: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 1) {
    fprintf(stderr, "usage: tolva_builtindoc [--check FILE | --write FILE]\n");
    return 2;
  }
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
