// memory.cpp - the emulated address space and its windows onto script
// storage.  See memory.h for the rules a window follows.
#include "platform/dos/memory.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "data/memory.h"
#include "platform/dos/machine.h"
#include "platform/dos/video.h"

namespace {

constexpr uint32_t kAreaFirst = 0x20000;  // segment 2000h
constexpr uint32_t kAreaEnd = 0xA0000;    // below the video memory
constexpr uint32_t kAreaParas = (kAreaEnd - kAreaFirst) >> 4;

struct Window {
  VarData* body;      // the mapped body while alive
  uint8_t* storage;   // storage block seen when made (arrays)
  uint32_t base;      // linear address of the first mapped byte
  uint32_t bytes;     // mapped bytes
  uint16_t count;     // shape seen when made
  int16_t low;
  uint8_t type;
  uint8_t dims;
  bool alive;
  uint32_t paras;     // area paragraphs that still name this window
};

struct Space {
  uint8_t* ram = nullptr;
  std::vector<Window> windows{Window{}};  // index 0: no window
  std::vector<uint32_t> para;             // window index of each area paragraph
  std::unordered_map<VarData*, uint32_t> by_body;
  std::vector<uint32_t> free_records;     // dead windows no paragraph names
  uint32_t next_para = 0;                 // first never-used area paragraph
  size_t live = 0;
};

Space* g_space = nullptr;

void body_gone(VarData* body);

Space& space() {
  if (!g_space) {
    g_space = new Space;
    g_space->ram = static_cast<uint8_t*>(calloc(kDosMemorySize, 1));
    if (!g_space->ram) mem_fail();
    g_space->para.assign(kAreaParas, 0);
    dos_machine();
  }
  return *g_space;
}

void kill(Space& s, uint32_t w) {
  Window& win = s.windows[w];
  if (!win.alive) return;
  win.alive = false;
  auto it = s.by_body.find(win.body);
  if (it != s.by_body.end() && it->second == w) {
    s.by_body.erase(it);
    win.body->windowed = 0;
  }
  win.body = nullptr;
  --s.live;
}

void body_gone(VarData* body) {
  Space& s = space();
  auto it = s.by_body.find(body);
  if (it != s.by_body.end()) kill(s, it->second);
  body->windowed = 0;
}

// The host bytes behind `w` when it still maps its body unchanged.
uint8_t* window_host(Space& s, uint32_t w) {
  Window& win = s.windows[w];
  if (!win.alive) return nullptr;
  VarData* b = win.body;
  bool same = b->type == win.type && b->dims == win.dims;
  if (same && win.dims == 1) same = b->u.storage == win.storage && b->count == win.count && b->low == win.low;
  if (!same) {
    kill(s, w);
    return nullptr;
  }
  return win.dims == 0 ? reinterpret_cast<uint8_t*>(&b->u) : b->u.storage;
}

// The window index mapping linear address `lin`, or 0.
inline uint32_t window_at(Space& s, uint32_t lin) {
  if (lin < kAreaFirst || lin >= kAreaEnd) return 0;
  uint32_t w = s.para[(lin - kAreaFirst) >> 4];
  if (!w) return 0;
  const Window& win = s.windows[w];
  return win.alive && lin - win.base < win.bytes ? w : 0;
}

// First paragraph of a run of `n` paragraphs for a new window.  Never-used
// room first; then room held only by dead windows (their records freed).
uint32_t find_room(Space& s, uint32_t n) {
  if (s.next_para + n <= kAreaParas) {
    uint32_t p = s.next_para;
    s.next_para += n;
    return p;
  }
  uint32_t run = 0;
  for (uint32_t p = 0; p < kAreaParas; ++p) {
    uint32_t w = s.para[p];
    if (w && s.windows[w].alive) {
      run = 0;
      continue;
    }
    if (++run == n) return p + 1 - n;
  }
  mem_fail();
}

}  // namespace

uint8_t* dos_ram() { return space().ram; }

uint8_t dos_read8(uint32_t lin) {
  Space& s = space();
  lin &= kDosMemorySize - 1;
  if (uint32_t w = window_at(s, lin))
    if (uint8_t* host = window_host(s, w)) return host[lin - s.windows[w].base];
  if (lin - kBiosData < 0x100 || lin >= kVideoFirst) {
    // The tick count is brought up to date when its first byte is read, or
    // its high word not right after the low one, so the bytes of one read
    // belong to one tick.
    static uint32_t last_read = 0;
    if (lin == kBiosData + 0x6C || (lin == kBiosData + 0x6E && last_read != kBiosData + 0x6D))
      dos_refresh_bios_data();
    last_read = lin;
    uint8_t v;
    if (video_owns(lin) && video_read8(lin, &v)) return v;
  }
  return s.ram[lin];
}

void dos_write8(uint32_t lin, uint8_t value) {
  Space& s = space();
  lin &= kDosMemorySize - 1;
  if (uint32_t w = window_at(s, lin)) {
    if (uint8_t* host = window_host(s, w)) {
      const Window& win = s.windows[w];
      uint32_t k = lin - win.base;
      // The last slot of a string holds its terminating zero.
      if (win.dims == 1 && win.body->is_string && k == win.bytes - 1) return;
      host[k] = value;
      body_forget_text(win.body);  // the byte may end the text or move its end
      return;
    }
  }
  if (video_owns(lin) && video_write8(lin, value)) return;
  s.ram[lin] = value;
}

uint16_t dos_read16(uint32_t lin) { return (uint16_t)(dos_read8(lin) | (dos_read8(lin + 1) << 8)); }

void dos_write16(uint32_t lin, uint16_t value) {
  dos_write8(lin, (uint8_t)value);
  dos_write8(lin + 1, (uint8_t)(value >> 8));
}

void dos_read_far(uint32_t address, void* out, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(out);
  uint16_t seg = (uint16_t)(address >> 16), off = (uint16_t)address;
  for (size_t i = 0; i < n; ++i) p[i] = dos_read8(dos_linear(seg, (uint16_t)(off + i)));
}

void dos_write_far(uint32_t address, const void* in, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(in);
  uint16_t seg = (uint16_t)(address >> 16), off = (uint16_t)address;
  for (size_t i = 0; i < n; ++i) dos_write8(dos_linear(seg, (uint16_t)(off + i)), p[i]);
}

uint32_t dos_window_address(Variable* v) {
  Space& s = space();
  VarData* b;
  int index;
  var_resolve(v, &b, &index);
  uint32_t offset = 0;
  if (b->dims == 1) {
    if (!b->u.storage || b->count == 0) return 0;
    offset = (uint32_t)(index - b->low) * b->elem_size;
  }
  uint32_t w = 0;
  auto it = s.by_body.find(b);
  if (it != s.by_body.end() && window_host(s, it->second)) w = it->second;
  if (!w) {
    Window win{};
    win.body = b;
    win.type = b->type;
    win.dims = b->dims;
    if (b->dims == 1) {
      win.storage = b->u.storage;
      win.count = b->count;
      win.low = b->low;
      win.bytes = (uint32_t)b->count * b->elem_size;
    } else {
      win.bytes = b->elem_size;
    }
    uint32_t paras = (win.bytes + 15) >> 4;
    uint32_t first = find_room(s, paras);
    win.base = kAreaFirst + (first << 4);
    win.alive = true;
    win.paras = paras;
    // A dead window's record is used again once no paragraph names it, so
    // the records stay as few as the area's paragraphs.
    for (uint32_t p = first; p < first + paras; ++p) {
      uint32_t old = s.para[p];
      if (old && --s.windows[old].paras == 0) s.free_records.push_back(old);
      s.para[p] = UINT32_MAX;
    }
    if (!s.free_records.empty()) {
      w = s.free_records.back();
      s.free_records.pop_back();
      s.windows[w] = win;
    } else {
      w = (uint32_t)s.windows.size();
      s.windows.push_back(win);
    }
    for (uint32_t p = first; p < first + paras; ++p) s.para[p] = w;
    s.by_body[b] = w;
    b->windowed = 1;
    ++s.live;
    var_set_window_hook(body_gone);
  }
  return ((s.windows[w].base >> 4) << 16) | offset;
}

size_t dos_live_windows() { return g_space ? g_space->live : 0; }
