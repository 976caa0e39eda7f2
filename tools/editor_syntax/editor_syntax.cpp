// editor_syntax.cpp - writes the editor syntax files of editor/ from their
// templates and the registered builtin tables, so that the names they
// highlight cannot drift from the interpreter's.
//
//   tolva_editorsyntax --check SOURCE_DIR   exit 1 when a file under
//                                           SOURCE_DIR/editor differs
//   tolva_editorsyntax --write SOURCE_DIR   writes them
//                                           (cmake --build build --target editor_syntax)
//
// Each template in tools/editor_syntax/ is the file as it is installed but
// for its placeholders, which are replaced by the names of every builtin
// function and of every predefined constant (the macros defined before any
// source is read), sorted, each name once:
//   @VIM_BUILTINS@    syn match lines for Vim, a name followed by "("
//   @VIM_CONSTANTS@   syn keyword lines for Vim
//   @TM_BUILTINS@     a regular-expression alternation, in JSON
//   @TM_CONSTANTS@    the same for the constants
// A template line holding a placeholder holds nothing else but its
// indentation (Vim) or a JSON string around it (TextMate).
#include <algorithm>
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

struct Output {
  const char* tmpl;    // under tools/editor_syntax/
  const char* target;  // under the source tree
};

const Output kOutputs[] = {
    {"tools/editor_syntax/qel.vim.in", "editor/vim/syntax/qel.vim"},
    {"tools/editor_syntax/qel.tmLanguage.json.in", "editor/textmate/qel.tmLanguage.json"},
};

// Names compared without regard to case, as the interpreter does; the
// spelling kept is the first one met.
struct Folded {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using NameSet = std::set<std::string, Folded>;

bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Lines of `per_line` names each, `before` and `after` around the names
// joined by `sep`.
std::string lines_of(const NameSet& names, size_t per_line, const std::string& indent, const std::string& before,
                     const std::string& sep, const std::string& after) {
  std::string out;
  std::vector<std::string> all(names.begin(), names.end());
  for (size_t i = 0; i < all.size(); i += per_line) {
    out += indent + before;
    for (size_t j = i; j < all.size() && j < i + per_line; ++j) {
      if (j > i) out += sep;
      out += all[j];
    }
    out += after + "\n";
  }
  return out;
}

std::string alternation(const NameSet& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '|';
    out += n;
  }
  return out;
}

// Replaces the first `key` in `text`: the whole line holding it by the
// lines of `with`, each given the key's indentation, when `whole_line`;
// else the key alone by `with`.  False when there is no key.
bool replace(std::string& text, const std::string& key, const std::string& with, bool whole_line) {
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  if (!whole_line) {
    text.replace(at, key.size(), with);
    return true;
  }
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end + 1;
  std::string indent = text.substr(start, at - start);
  std::string lines;
  size_t p = 0;
  while (p < with.size()) {
    size_t e = with.find('\n', p);
    lines += indent + with.substr(p, e - p) + "\n";
    p = e + 1;
  }
  text.replace(start, end - start, lines);
  return true;
}

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "--check") != 0 && strcmp(argv[1], "--write") != 0)) {
    fprintf(stderr, "usage: tolva_editorsyntax --check SOURCE_DIR | --write SOURCE_DIR\n");
    return 2;
  }
  bool write = strcmp(argv[1], "--write") == 0;
  std::string root = argv[2];

  mem_install_failure_handler();
  register_all_builtins();
  NameSet builtins, constants;
  for (const auto& table : registered_tables())
    for (const BuiltinEntry* e : table) builtins.insert(e->name);
  for_each_macro([](const char* name, const char*, void* data) { static_cast<NameSet*>(data)->insert(name); },
                 &constants);
  for (const NameSet* set : {&builtins, &constants})
    for (const std::string& n : *set)
      if (!plain_name(n)) {
        fprintf(stderr, "tolva_editorsyntax: the name %s is no plain word; the templates cannot take it\n",
                n.c_str());
        return 2;
      }

  std::string vim_builtins = lines_of(builtins, 12, "", "syn match qelBuiltin \"\\<\\%(", "\\|", "\\)\\ze\\s*(\"");
  std::string vim_constants = lines_of(constants, 8, "", "syn keyword qelConstant ", " ", "");

  int status = 0;
  for (const Output& o : kOutputs) {
    std::string text;
    if (!read_file(root + "/" + o.tmpl, &text)) {
      fprintf(stderr, "tolva_editorsyntax: cannot read %s/%s\n", root.c_str(), o.tmpl);
      return 2;
    }
    replace(text, "@VIM_BUILTINS@", vim_builtins, true);
    replace(text, "@VIM_CONSTANTS@", vim_constants, true);
    replace(text, "@TM_BUILTINS@", alternation(builtins), false);
    replace(text, "@TM_CONSTANTS@", alternation(constants), false);
    for (const char* key : {"@VIM_BUILTINS@", "@VIM_CONSTANTS@", "@TM_BUILTINS@", "@TM_CONSTANTS@"})
      if (text.find(key) != std::string::npos) {
        fprintf(stderr, "tolva_editorsyntax: %s holds %s twice\n", o.tmpl, key);
        return 2;
      }
    std::string target = root + "/" + o.target;
    if (write) {
      FILE* f = fopen(target.c_str(), "wb");
      if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "tolva_editorsyntax: cannot write %s\n", target.c_str());
        return 1;
      }
      continue;
    }
    std::string committed;
    if (!read_file(target, &committed) || committed != text) {
      fprintf(stderr,
              "tolva_editorsyntax: %s differs from its template and the builtin tables; run\n"
              "    cmake --build build --target editor_syntax\n",
              o.target);
      status = 1;
    }
  }
  return status;
}
