// filenames.cpp - the file-name and directory builtins of the core table:
// SplitFileName, FullPath, Directory.
//
// SplitFileName takes a name apart by the interpreter's own rule ('/', '\'
// and ':' end the directory part).  FullPath makes a name absolute with the
// host's full-path service, limited by the host's path length rather than
// DOS's 80 characters, and keeps a trailing separator the script gave
// (written '/', as host paths are).  Directory lists what a DOS search
// finds (platform/directory.h) as an array of structures.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/runtime/text_arg.h"
#include "builtins/tables.h"
#include "data/atom.h"
#include "platform/directory.h"
#include "platform/files.h"

namespace {

// A new string member `name` of `list` holding `len` characters.
void put_string_member(MemberList* list, Atom name, const char* text, size_t len) {
  Variable* m = member_find_atom(list, name, true, QEL_BYTE, 1);
  var_mark_string(m);
  if (len > 0) var_put_elems(m, text, 0, (int)len);
  var_set_elem_byte(m, (int)len, 0);
}

void bi_SplitFileName(CallContext& ctx) {
  std::string spare;
  int len = 0;
  const char* s = text_cstr(arg_get_checked(ctx, 0, ARG_STRING), spare, &len);
  std::string text(s, (size_t)len);
  NameParts p = split_name(text.data(), text.size());
  Variable* r = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* list = var_members(r);
  put_string_member(list, atom_of("dir"), text.data(), p.dir_len);
  put_string_member(list, atom_of("name"), text.data() + p.dir_len, p.name_len);
  put_string_member(list, atom_of("ext"), text.data() + p.dir_len + p.name_len, p.ext_len);
  return_var(ctx, r, RETURN_OWNED);
}

void bi_FullPath(CallContext& ctx) {
  std::string spare;
  int len = 0;
  const char* s = text_cstr(arg_get_checked(ctx, 0, ARG_STRING), spare, &len);
  if (len >= PATH_MAX) return return_long(ctx, 0);
  std::string path(s, (size_t)len);
  // An empty name or a bare drive means that drive's current directory.
  if (path.empty() || (path.size() == 2 && path[1] == ':')) path += '.';
  bool trailing = false;
  if (path.size() > 1 && is_dir_separator(path.back()) &&
      !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
    trailing = true;
  }
  std::string full;
  if (!full_path(path.c_str(), &full)) return return_long(ctx, 0);
  if (trailing && full != "/") full += '/';
  return_var(ctx, new_string(full.data(), (int)full.size()), RETURN_OWNED);
}

void bi_Directory(CallContext& ctx) {
  int argc = arg_count(ctx);
  std::string spec;
  if (argc > 0) {
    std::string spare;
    int len = 0;
    const char* s = text_cstr(arg_get_checked(ctx, 0, ARG_STRING), spare, &len);
    spec.assign(s, (size_t)len);
  }
  bool recurse = argc > 1 && var_truth(arg_get(ctx, 1));
  uint32_t include = 0x31, require = 0;
  if (argc > 2) include = (uint32_t)var_get_long(arg_get_checked(ctx, 2, ARG_WHOLE));
  if (argc > 3) require = (uint32_t)var_get_long(arg_get_checked(ctx, 3, ARG_WHOLE));
  uint8_t search = (uint8_t)((include | require) & 0x37);
  uint8_t required = (uint8_t)(require & 0x37);

  // The array is made with the first entry and grows by one element with
  // each further one; more entries than one array can hold end the run
  // (message 71) as any array would.
  struct Listing {
    Variable* array = nullptr;
    int count = 0;
  } listing;
  directory_search_each(
      spec.c_str(), recurse, search, required,
      [](const DirectoryEntry& e, void* to) {
        static const Atom a_name = atom_of("name"), a_attrib = atom_of("attrib"),
                          a_size = atom_of("size"), a_access = atom_of("Access"),
                          a_write = atom_of("Write"), a_create = atom_of("Create");
        Listing* l = static_cast<Listing*>(to);
        if (!l->array) l->array = var_new(nullptr, QEL_STRUCT, 1);
        Variable* el = var_element(l->array, l->count++);
        MemberList* list = var_members(el);
        // Each element is a fresh structure: its members are appended at once.
        member_append_string(list, a_name, e.name.data(), e.name.size());
        member_append_long(list, a_attrib, e.attrib);
        member_append_long(list, a_size, e.size);
        member_append_long(list, a_access, e.time);
        member_append_long(list, a_write, e.time);
        member_append_long(list, a_create, e.time);
        var_free(el);
      },
      &listing);
  if (!listing.array) return return_long(ctx, 0);
  return_var(ctx, listing.array, RETURN_OWNED);
}

const BuiltinEntry kRows[] = {
    {"SplitFileName", bi_SplitFileName, 1, 1},
    {"FullPath", bi_FullPath, 1, 1},
    {"Directory", bi_Directory, 0, 4},
};

}  // namespace

Rows filename_rows() { return Rows(kRows); }
