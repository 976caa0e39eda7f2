// modules.cpp - DosLoadModule, DosQueryProcAddr and DosFreeModule over
// dlopen and dlsym.
//
// A module handle is an index into this process's table (never a pointer),
// so an unknown or freed handle gives ERROR_INVALID_HANDLE.  Loading a module
// twice gives the same handle and needs two frees.  Lookups see only the
// module's own exports, not those of the libraries it uses.  The 16-bit code
// block a module may carry (OS2_CODE16_START to OS2_CODE16_END) is copied
// into a tiled 16-bit code segment when the module is loaded.
#include "platform/os2/os2.h"
#include "platform/os2/tiles.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>

namespace {

constexpr HMODULE FIRST_HANDLE = 0x100;

struct Module {
  void* dl = nullptr;
  ULONG loads = 0;
  uint32_t code16_start = 0;  // linear range of the block in the module
  uint32_t code16_size = 0;
  uint32_t code16_base = 0;  // its tiled copy
};

std::vector<Module>& modules() {
  static std::vector<Module> table;
  return table;
}

Module* module_of(HMODULE hmod) {
  if (hmod < FIRST_HANDLE || hmod - FIRST_HANDLE >= modules().size()) return nullptr;
  Module* m = &modules()[hmod - FIRST_HANDLE];
  return m->dl ? m : nullptr;
}

bool has_extension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

void* open_module(const std::string& name, std::string* error) {
  std::vector<std::string> tries{name};
  if (!has_extension(name)) tries.push_back(name + ".so");
  if (name.find('/') == std::string::npos) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (lower != name) {
      tries.push_back(lower);
      if (!has_extension(lower)) tries.push_back(lower + ".so");
    }
  }
  for (const std::string& t : tries) {
    if (void* dl = dlopen(t.c_str(), RTLD_NOW | RTLD_LOCAL)) return dl;
    const char* e = dlerror();
    if (error->empty() && e) *error = e;
  }
  return nullptr;
}

// The address of `symbol` when the module itself exports it.
void* own_symbol(void* dl, const char* symbol) {
  void* p = dlsym(dl, symbol);
  if (!p) return nullptr;
  link_map* mine = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &mine) != 0 || !mine) return nullptr;
  Dl_info info{};
  void* extra = nullptr;
  if (!dladdr1(p, &info, &extra, RTLD_DL_LINKMAP) || extra != mine) return nullptr;
  return p;
}

}  // namespace

extern "C" APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModName,
                                PHMODULE phmod) {
  if (!pszModName || !phmod) return ERROR_INVALID_PARAMETER;
  if (!*pszModName) return ERROR_INVALID_NAME;
  std::string error;
  void* dl = open_module(pszModName, &error);
  if (!dl) {
    if (pszFailName && cbFailName > 0) snprintf(pszFailName, cbFailName, "%s", pszModName);
    return error.find("No such file") != std::string::npos ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
  }
  auto& table = modules();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].dl == dl) {
      dlclose(dl);  // the table holds one dlopen reference per module
      ++table[i].loads;
      *phmod = FIRST_HANDLE + (HMODULE)i;
      return NO_ERROR;
    }
  Module m;
  m.dl = dl;
  m.loads = 1;
  auto* start = static_cast<const char*>(own_symbol(dl, "OS2_CODE16_START"));
  auto* end = static_cast<const char*>(own_symbol(dl, "OS2_CODE16_END"));
  if (start || end) {
    if (!start || !end || end <= start || (size_t)(end - start) > os2::TILE_SIZE ||
        !(m.code16_base = os2::code16_load(start, (size_t)(end - start)))) {
      dlclose(dl);
      if (pszFailName && cbFailName > 0) snprintf(pszFailName, cbFailName, "%s", pszModName);
      return ERROR_BAD_EXE_FORMAT;
    }
    m.code16_start = (uint32_t)(uintptr_t)start;
    m.code16_size = (uint32_t)(end - start);
  }
  size_t slot = 0;
  while (slot < table.size() && table[slot].dl) ++slot;
  if (slot == table.size()) table.push_back(m);
  else table[slot] = m;
  *phmod = FIRST_HANDLE + (HMODULE)slot;
  return NO_ERROR;
}

extern "C" APIRET DosFreeModule(HMODULE hmod) {
  Module* m = module_of(hmod);
  if (!m) return ERROR_INVALID_HANDLE;
  if (--m->loads > 0) return NO_ERROR;
  os2::code16_free(m->code16_base);
  dlclose(m->dl);
  *m = Module{};
  return NO_ERROR;
}

extern "C" APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN* ppfn) {
  Module* m = module_of(hmod);
  if (!m) return ERROR_INVALID_HANDLE;
  if (!ppfn) return ERROR_INVALID_PARAMETER;
  void* p;
  if (pszName) {
    p = own_symbol(m->dl, pszName);
    if (!p) return ERROR_PROC_NOT_FOUND;
  } else {
    if (ordinal == 0) return ERROR_INVALID_ORDINAL;
    char symbol[32];
    snprintf(symbol, sizeof symbol, "ORDINAL_%u", (unsigned)ordinal);
    p = own_symbol(m->dl, symbol);
    if (!p) return ERROR_INVALID_ORDINAL;
  }
  uint32_t at = (uint32_t)(uintptr_t)p;
  if (m->code16_size && at - m->code16_start < m->code16_size) {
    // A 16-bit procedure: its far address in the tiled code segment.
    uint32_t copy = m->code16_base + (at - m->code16_start);
    at = ((uint32_t)os2::tile_selector(copy) << 16) | (copy & 0xFFFF);
  }
  *ppfn = reinterpret_cast<PFN>((uintptr_t)at);
  return NO_ERROR;
}
