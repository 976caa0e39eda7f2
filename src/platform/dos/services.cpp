// services.cpp - the BIOS and DOS services of the emulated machine, served
// from host facilities.
//
// INT 10h, INT 16h and the key input of INT 21h go through the console
// layer (platform/console), so they share the screen, cursor and keys of the
// screen and keyboard builtins; INT 21h's character output goes to standard
// output, in order with printf.  INT 1Ah, 11h and 12h answer from the host
// clock and the BIOS data area.  INT 21h also serves the one
// drive (C:, the host's file tree, file names as platform/files.h maps
// them), directories, file handles on host files, find first/next,
// attributes, renaming (never over an existing file), file times, the DTA,
// vectors, date, time, version and the PSP.
//
// Choices where DOS leaves the host open: handles 0 to 2 are standard input,
// output and error (3 and 4, AUX and PRN, are not open: no hardware is
// reached); find first/next lists only names that fit 8.3, in upper case,
// sorted, without "." and ".."; INT 21h 47h fails with error 3 when the
// current directory does not fit the 64-byte buffer; free space counts
// 32 KiB clusters of 512-byte sectors, at most 65535 of them.
#include "platform/dos/services.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "platform/dos/machine.h"
#include "platform/dos/memory.h"
#include "platform/console/console.h"
#include "platform/files.h"

namespace {

inline uint8_t hi(uint16_t v) { return (uint8_t)(v >> 8); }
inline uint8_t lo(uint16_t v) { return (uint8_t)v; }
// Replaces one half of a register and keeps the other: set_hi on 1234h with 56h gives 5634h.
inline void set_hi(uint16_t& r, uint8_t v) { r = (uint16_t)((r & 0x00FF) | (v << 8)); }
inline void set_lo(uint16_t& r, uint8_t v) { r = (uint16_t)((r & 0xFF00) | v); }

// Touches only the carry flag, so a service puts its answer in AX itself. fail overwrites AX, so
// whatever a service still needs from AH or AL has to be read before it.
void ok(DosRegs& r) { r.flags &= (uint16_t)~kCarryFlag; }
void fail(DosRegs& r, uint16_t error) {
  r.ax = error;
  r.flags |= kCarryFlag;
}
void unknown(DosRegs& r) { fail(r, 1); }

// Packs the pair with the segment in the upper 16 bits, so 1234h:0080h becomes 12340080h. This is
// not a linear address; dos_linear makes one of it before a single byte is read or written.
uint32_t far(uint16_t seg, uint16_t off) { return ((uint32_t)seg << 16) | off; }

// An ASCIZ text at seg:off (at most 255 characters are taken).
std::string read_asciz(uint16_t seg, uint16_t off) {
  std::string s;
  for (uint16_t i = 0; i < 255; ++i) {
    // The cast makes the offset wrap from FFFFh to 0 inside the same segment instead of running
    // into the next one.
    uint8_t c = dos_read8(dos_linear(seg, (uint16_t)(off + i)));
    if (!c) break;
    s += (char)c;
  }
  return s;
}

// ---- INT 10h: video on the console ----------------------------------------

uint32_t bda(uint32_t off) { return kBiosData + off; }

void int10(DosRegs& r) {
  // The mask keeps the page in 0 to 7, so the cursor words written below stay between offsets 50h
  // and 5Fh of the BIOS data area.
  uint8_t page = hi(r.bx) & 7;
  ConsoleSize size = console_size();
  switch (hi(r.ax)) {
    case 0x00:  // set mode: the text screen is cleared
      dos_write8(bda(0x49), (uint8_t)(lo(r.ax) & 0x7F));
      console_clear(0x07);
      break;
    // The cursor shape is only remembered; function 03h hands the same word back in CX.
    case 0x01: dos_write16(bda(0x60), r.cx); break;
    case 0x02:
      // Page 0 is the console's live cursor. The other pages have just a stored word, row in the
      // high byte and column in the low one, which function 03h reads back in the same layout.
      if (page == 0)
        console_set_cursor(lo(r.dx), hi(r.dx));
      else
        dos_write16(bda(0x50 + page * 2u), (uint16_t)((hi(r.dx) << 8) | lo(r.dx)));
      break;
    case 0x03:
      if (page == 0) {
        ConsolePos p = console_cursor();
        r.dx = (uint16_t)((p.row << 8) | (p.col & 0xFF));
      } else {
        r.dx = dos_read16(bda(0x50 + page * 2u));
      }
      r.cx = dos_read16(bda(0x60));
      break;
    case 0x05: dos_write8(bda(0x62), lo(r.ax) & 7); break;
    case 0x06:
    case 0x07: {
      int lines = lo(r.ax);
      // console_scroll takes the direction from the sign: AL = 3 gives 3 for function 06h and -3
      // for 07h.
      if (hi(r.ax) == 0x07) lines = -lines;
      console_scroll(ConsolePos{lo(r.cx), hi(r.cx)}, ConsolePos{lo(r.dx), hi(r.dx)}, lines, hi(r.bx));
      break;
    }
    case 0x08: {
      ConsolePos p = console_cursor();
      ConsoleCell c = console_get_cell(p.col, p.row);
      r.ax = (uint16_t)((c.attr << 8) | c.ch);
      break;
    }
    case 0x09:
    case 0x0A: {
      ConsolePos p = console_cursor();
      // Cells are counted linearly so that a run carries on in the next row: with 80 columns, row
      // 2 column 78 is cell 238, and the third character lands on cell 240, row 3 column 0. The
      // run stops at the last cell without scrolling, and the cursor is not moved. A console of
      // zero columns makes `end` 0, so the divisions in the loop are not reached.
      uint32_t at = (uint32_t)p.row * size.cols + p.col, end = (uint32_t)size.rows * size.cols;
      for (uint16_t i = 0; i < r.cx && at < end; ++i, ++at) {
        uint16_t col = (uint16_t)(at % size.cols), row = (uint16_t)(at / size.cols);
        // The cell is read first because function 0Ah changes the character alone and must keep
        // the attribute that is there.
        ConsoleCell c = console_get_cell(col, row);
        c.ch = lo(r.ax);
        if (hi(r.ax) == 0x09) c.attr = lo(r.bx);
        console_put_cell(col, row, c);
      }
      break;
    }
    case 0x0E: console_teletype(lo(r.ax)); break;
    case 0x0F:
      r.ax = (uint16_t)(((size.cols & 0xFF) << 8) | dos_read8(bda(0x49)));
      set_hi(r.bx, dos_read8(bda(0x62)));
      break;
    // Returns at once, so an unanswered function skips the console update that every answered one
    // ends with.
    default: unknown(r); return;
  }
  console_update();
}

// ---- INT 16h: keys from the console ----------------------------------------

void int16(DosRegs& r) {
  ConsoleKey k;
  switch (hi(r.ax)) {
    case 0x00:
    case 0x10:
      // The scan code goes to AH and the character to AL; AX = 0 means no key could be read.
      r.ax = console_read_key(&k) ? (uint16_t)((k.scan << 8) | k.ch) : 0;
      break;
    case 0x01:
    case 0x11:
      // The zero flag carries the answer: clear with the key in AX, set when none is waiting, in
      // which case AX keeps its old value.
      if (console_peek_key(&k)) {
        r.ax = (uint16_t)((k.scan << 8) | k.ch);
        r.flags &= (uint16_t)~kZeroFlag;
      } else {
        r.flags |= kZeroFlag;
      }
      break;
    case 0x02:
    case 0x12: set_lo(r.ax, console_shift_flags()); break;
    default: unknown(r);
  }
}

// ---- INT 21h console characters ---------------------------------------------

// The next key's byte from the console; 1Ah (Ctrl-Z) at the end of input.
uint8_t read_byte() {
  int c = console_getch();
  return c < 0 ? 0x1A : (uint8_t)c;
}

bool byte_ready() { return console_kbhit(); }

// Characters stay in the stdout buffer, which is why read_handle flushes before it waits for input
// and write_handle flushes before it writes to standard error.
void put_char(uint8_t c) { putc(c, stdout); }

// ---- INT 1Ah, 11h, 12h -------------------------------------------------------

uint8_t bcd(int v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// The hundredths (0 to 99) come from the same clock reading as the seconds, so the two cannot
// disagree around a change of second.
struct tm local_now(int* hundredths = nullptr) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm lt;
  localtime_r(&t, &lt);
  if (hundredths) *hundredths = (int)(tv.tv_usec / 10000);
  return lt;
}

void int1a(DosRegs& r) {
  switch (hi(r.ax)) {
    case 0x00: {
      uint32_t t = dos_ticks_since_midnight();
      r.cx = (uint16_t)(t >> 16);
      r.dx = (uint16_t)t;
      set_lo(r.ax, 0);
      ok(r);
      break;
    }
    case 0x02: {
      struct tm lt = local_now();
      // Each half is BCD, so 23:59 reads as CX = 2359h.
      r.cx = (uint16_t)((bcd(lt.tm_hour) << 8) | bcd(lt.tm_min));
      r.dx = (uint16_t)(bcd(lt.tm_sec) << 8);
      ok(r);
      break;
    }
    case 0x04: {
      struct tm lt = local_now();
      int year = lt.tm_year + 1900;
      r.cx = (uint16_t)((bcd(year / 100) << 8) | bcd(year % 100));
      r.dx = (uint16_t)((bcd(lt.tm_mon + 1) << 8) | bcd(lt.tm_mday));
      ok(r);
      break;
    }
    default: unknown(r);
  }
}

// ---- INT 21h: files ----------------------------------------------------------

constexpr int kHandles = 20;
// Indexed by DOS handle, holding the host descriptor, with -1 for a closed handle. A change of
// kHandles needs matching entries here: elements left out would be 0, which is an open standard
// input.
int g_fd[kHandles] = {0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Errors without a case of their own become 5, access denied. Some callers override an entry
// first, such as a missing directory for rmdir, which gives 3 instead of 2.
uint16_t dos_error(int e) {
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EBADF: return 6;
    case EEXIST: return 0x50;
    case EXDEV: return 0x11;
    default: return 5;
  }
}

// The host fd of DOS handle h, or -1.
int handle_fd(uint16_t h) { return h < kHandles ? g_fd[h] : -1; }

std::string name_at(uint16_t seg, uint16_t off) { return host_path(read_asciz(seg, off).c_str()); }

void dos_time_date(time_t t, uint16_t& time, uint16_t& date) {
  struct tm lt;
  localtime_r(&t, &lt);
  // The date field counts years from 1980, so earlier times are given as midnight on 1 January
  // 1980.
  if (lt.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  // Seconds are halved to fit five bits: 13:45:30 packs to 6DAFh, and 15 March 2024 to 586Fh. Odd
  // seconds are rounded down.
  time = (uint16_t)((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  date = (uint16_t)(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
}

// `name` must be the bare file name, because a leading dot is what sets the hidden bit (02h).
// Read-only (01h) follows the owner's write permission; entries that are neither directory nor
// regular file get no type bit.
uint8_t attributes_of(const std::string& path, const char* name, const struct stat& st) {
  uint8_t a = 0;
  if (!(st.st_mode & S_IWUSR)) a |= 0x01;
  if (name[0] == '.') a |= 0x02;
  if (S_ISDIR(st.st_mode))
    a |= 0x10;
  else if (S_ISREG(st.st_mode))
    a |= 0x20;
  return a;
}

void open_file(DosRegs& r, bool create) {
  // The lowest free handle from 5 up is taken, so 0 to 4 are never given out and at most 15 files
  // are open. Looking before the host call means a full table fails with error 4 before a file is
  // created or truncated.
  int h = 5;
  while (h < kHandles && g_fd[h] >= 0) ++h;
  if (h == kHandles) return fail(r, 4);
  std::string path = name_at(r.ds, r.dx);
  int fd;
  if (create) {
    // The read-only attribute only shapes the permissions of a newly made file; this descriptor
    // can still write to it. An existing file is emptied and keeps its permissions.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, (r.cx & 1) ? 0444 : 0666);
  } else {
    // Only the low three bits select the access, so AL = 42h opens for reading and writing. Values
    // 3 to 7 are refused before they can index `flags`.
    int mode = lo(r.ax) & 7;
    if (mode > 2) return fail(r, 0x0C);
    static const int flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
    fd = open(path.c_str(), flags[mode] | O_CLOEXEC);
  }
  if (fd < 0) return fail(r, dos_error(errno));
  struct stat st;
  // The host lets a directory be opened for reading, but DOS must refuse it. The descriptor is
  // closed first, and no handle has been taken yet.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return fail(r, 5);
  }
  g_fd[h] = fd;
  r.ax = (uint16_t)h;
  ok(r);
}

void read_handle(DosRegs& r) {
  int fd = handle_fd(r.bx);
  if (fd < 0) return fail(r, 6);
  std::vector<uint8_t> buf(r.cx);
  size_t got = 0;
  if (r.bx == 0) {
    // Standard input is the stream the console reads keys from.
    console_release_to_stdin();
    fflush(stdout);
    // Standard input gives at most one line per call, newline included, so a program asking for
    // 128 bytes gets its answer once the line is complete. AX = 0 means the input ended before any
    // byte.
    while (got < buf.size()) {
      int c = getc(stdin);
      if (c == EOF) break;
      buf[got++] = (uint8_t)c;
      if (c == '\n') break;
    }
  } else {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) return fail(r, dos_error(errno));
    got = (size_t)n;
  }
  // Only the bytes actually read are copied, so memory past them is unchanged. For a file, AX
  // below CX is how the program notices the end.
  dos_write_far(far(r.ds, r.dx), buf.data(), got);
  r.ax = (uint16_t)got;
  ok(r);
}

void write_handle(DosRegs& r) {
  int fd = handle_fd(r.bx);
  if (fd < 0) return fail(r, 6);
  std::vector<uint8_t> buf(r.cx);
  dos_read_far(far(r.ds, r.dx), buf.data(), buf.size());
  // These two go through stdio rather than write(), to stay in order with put_char. They return
  // here even for CX = 0, so the truncation below does not apply to them.
  if (r.bx == 1 || r.bx == 2) {
    FILE* f = r.bx == 1 ? stdout : stderr;
    if (f == stderr) fflush(stdout);
    r.ax = (uint16_t)fwrite(buf.data(), 1, buf.size(), f);
    if (f == stderr) fflush(stderr);
    return ok(r);
  }
  if (r.cx == 0) {  // a write of nothing sets the file's end here
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(fd, at) != 0) return fail(r, dos_error(errno));
    r.ax = 0;
    return ok(r);
  }
  ssize_t n = write(fd, buf.data(), buf.size());
  if (n < 0) return fail(r, dos_error(errno));
  r.ax = (uint16_t)n;
  ok(r);
}

// ---- INT 21h: find first / next -------------------------------------------

struct FoundEntry {
  std::string name;
  uint8_t attr;
  uint16_t time, date;
  uint32_t size;
};

// The whole listing is taken by find_first; find_next only walks it, so later changes in the
// directory do not show up in a running search.
struct Search {
  std::vector<FoundEntry> entries;
};

// Slots are reused in a ring: the 65th search takes over slot 0.
constexpr size_t kSearches = 64;
std::vector<Search> g_searches;
uint16_t g_next_search = 0;

uint32_t g_dta = 0;  // set on first use to PSP:0080

uint32_t dta() {
  if (!g_dta) g_dta = far(kPspSegment, 0x80);
  return g_dta;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }

// Matches one part (name or extension) against a mask part with * and ?.
bool match_part(const std::string& mask, const std::string& part) {
  size_t i = 0;
  for (; i < mask.size(); ++i) {
    // A star accepts the rest at once and whatever follows it in the mask is ignored, so "A*B"
    // matches "ABC".
    if (mask[i] == '*') return true;
    if (i >= part.size()) {
      // '?' matches the end of the name too, as in DOS.
      for (size_t j = i; j < mask.size(); ++j)
        if (mask[j] != '?' && mask[j] != '*') return false;
      return true;
    }
    if (mask[i] != '?' && upper(mask[i]) != upper(part[i])) return false;
  }
  return i >= part.size();
}

void split_83(const std::string& n, std::string& base, std::string& ext) {
  size_t dot = n.rfind('.');
  // A dot in first place does not start an extension, so ".abc" is all base.
  if (dot == std::string::npos || dot == 0) {
    base = n;
    ext.clear();
  } else {
    base = n.substr(0, dot);
    ext = n.substr(dot + 1);
  }
}

bool fits_83(const std::string& n) {
  if (n.empty() || n.size() > 12) return false;
  std::string b, e;
  split_83(n, b, e);
  // A dot left in the base means a leading dot or more than one dot, so ".abc" and "a.b.c" are
  // refused and find first does not list them.
  return !b.empty() && b.size() <= 8 && e.size() <= 3 && b.find('.') == std::string::npos &&
         n.find_first_of(" +,;=[]") == std::string::npos;
}

bool mask_matches(const std::string& mask, const std::string& name) {
  std::string mb, me, nb, ne;
  size_t dot = mask.find('.');
  if (dot == std::string::npos) {
    mb = mask;
  } else {
    mb = mask.substr(0, dot);
    me = mask.substr(dot + 1);
  }
  split_83(name, nb, ne);
  if (dot == std::string::npos && !ne.empty() && mb.find('*') == std::string::npos) return false;
  return match_part(mb, nb) && match_part(me, ne);
}

void fill_dta(uint16_t id, uint16_t index, const FoundEntry& f) {
  uint8_t d[43] = {0};
  // The first five bytes are this machine's own record: a mark, the search slot and the index of
  // the next entry. find_next reads them back, so a program must leave them alone between calls.
  d[0] = 'T';
  d[1] = (uint8_t)id;
  d[2] = (uint8_t)(id >> 8);
  d[3] = (uint8_t)index;
  d[4] = (uint8_t)(index >> 8);
  d[0x15] = f.attr;
  d[0x16] = (uint8_t)f.time;
  d[0x17] = (uint8_t)(f.time >> 8);
  d[0x18] = (uint8_t)f.date;
  d[0x19] = (uint8_t)(f.date >> 8);
  for (int i = 0; i < 4; ++i) d[0x1A + i] = (uint8_t)(f.size >> (8 * i));
  // The name field is 13 bytes of a zeroed buffer and at most 12 are copied, so a terminating zero
  // remains.
  memcpy(d + 0x1E, f.name.c_str(), std::min<size_t>(f.name.size(), 12));
  dos_write_far(dta(), d, sizeof d);
}

void find_next_from(DosRegs& r, uint16_t id, uint16_t index) {
  // Running off the list is the normal end of a search. With two entries, find_first gives entry 0
  // and stores 1, find_next gives entry 1 and stores 2, and the next call ends here with 12h.
  if (id >= g_searches.size() || index >= g_searches[id].entries.size()) return fail(r, 0x12);
  fill_dta(id, (uint16_t)(index + 1), g_searches[id].entries[index]);
  r.ax = 0;
  ok(r);
}

void find_first(DosRegs& r) {
  std::string spec = read_asciz(r.ds, r.dx);
  // "C:\SUB\*.TXT" splits into "C:\SUB\" and "*.TXT". The colon counts as a separator so that
  // "C:*.TXT" splits too.
  size_t cut = spec.find_last_of("/\\:");
  std::string dir = cut == std::string::npos ? "" : spec.substr(0, cut + 1);
  std::string mask = cut == std::string::npos ? spec : spec.substr(cut + 1);
  if (mask.empty()) mask = "*.*";
  std::string host = dir.empty() ? "." : host_path(dir.c_str());
  if (host.empty()) host = ".";
  DIR* d = opendir(host.c_str());
  if (!d) return fail(r, 3);
  Search s;
  uint8_t wanted = lo(r.cx);
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || !fits_83(n) || !mask_matches(mask, n)) continue;
    struct stat st;
    std::string full = host + "/" + n;
    if (stat(full.c_str(), &st) != 0) continue;
    uint8_t a = attributes_of(full, n.c_str(), st);
    // Hidden, system and directory entries are listed only when CX asks for them; read-only and
    // archive do not matter. A directory (10h) is skipped with CX = 0 and listed, next to the
    // ordinary files, with CX = 10h.
    if ((a & 0x16) & ~wanted) continue;
    FoundEntry f;
    // Upper-casing waits until stat is done, since the host's name may differ in case.
    for (char& c : n) c = upper(c);
    f.name = n;
    f.attr = a;
    dos_time_date(st.st_mtime, f.time, f.date);
    f.size = S_ISDIR(st.st_mode) ? 0 : (uint32_t)st.st_size;
    s.entries.push_back(f);
  }
  closedir(d);
  std::sort(s.entries.begin(), s.entries.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  // Checked before a slot is taken, so an empty search does not push out an older one.
  if (s.entries.empty()) return fail(r, 0x12);
  uint16_t id = g_next_search;
  g_next_search = (uint16_t)((g_next_search + 1) % kSearches);
  if (g_searches.size() <= id) g_searches.resize(id + 1);
  g_searches[id] = std::move(s);
  find_next_from(r, id, 0);
}

void find_next(DosRegs& r) {
  uint8_t d[5];
  // The state comes from the current DTA, so a program can interleave searches by switching DTAs.
  dos_read_far(dta(), d, sizeof d);
  if (d[0] != 'T') return fail(r, 0x12);
  find_next_from(r, (uint16_t)(d[1] | (d[2] << 8)), (uint16_t)(d[3] | (d[4] << 8)));
}

// ---- INT 21h ---------------------------------------------------------------

void console_input(DosRegs& r) {
  uint32_t buf = far(r.ds, r.dx);
  // Byte 0 of the buffer is its capacity with the carriage return included, byte 1 receives the
  // count, and the text starts at byte 2.
  uint8_t max = dos_read8(dos_linear(buf));
  if (max == 0) return;
  // Keys typed at a terminal are echoed, with backspace taking one back.
  bool echo = isatty(0);
  uint8_t n = 0;
  for (;;) {
    uint8_t c = read_byte();
    // 1Ah also stands for the end of input, so the loop ends there instead of reading on for ever.
    if (c == '\r' || c == '\n' || c == 0x1A) break;
    if (c == 8) {
      if (n) {
        --n;
        if (echo) fputs("\b \b", stdout);
      }
      continue;
    }
    // One place is kept for the carriage return: a capacity of 5 takes four characters, and
    // further keys are dropped without an echo.
    if (n + 1 < max) {
      dos_write8(dos_linear(buf + 2u + n), c);
      ++n;
      if (echo) put_char(c);
    }
  }
  if (echo) put_char('\n');
  dos_write8(dos_linear(buf + 2u + n), '\r');
  // The count leaves out the carriage return.
  dos_write8(dos_linear(buf + 1u), n);
}

void int21(DosRegs& r) {
  switch (hi(r.ax)) {
    case 0x01: {
      int c = console_getche();
      set_lo(r.ax, c < 0 ? 0x1A : (uint8_t)c);
      break;
    }
    case 0x02: put_char(lo(r.dx)); set_lo(r.ax, lo(r.dx)); break;
    case 0x06:
      // DL = FFh asks for a key without waiting, and the zero flag tells whether AL holds one; any
      // other value is printed.
      if (lo(r.dx) == 0xFF) {
        if (byte_ready()) {
          set_lo(r.ax, read_byte());
          r.flags &= (uint16_t)~kZeroFlag;
        } else {
          set_lo(r.ax, 0);
          r.flags |= kZeroFlag;
        }
      } else {
        put_char(lo(r.dx));
        set_lo(r.ax, lo(r.dx));
      }
      break;
    case 0x07:
    case 0x08: set_lo(r.ax, read_byte()); break;
    case 0x09: {
      // The bound covers the segment exactly once, so a text without '$' still ends.
      for (uint32_t i = 0; i < 0x10000; ++i) {
        uint8_t c = dos_read8(dos_linear(r.ds, (uint16_t)(r.dx + i)));
        if (c == '$') break;
        put_char(c);
      }
      set_lo(r.ax, '$');
      break;
    }
    case 0x0A: console_input(r); break;
    case 0x0B: set_lo(r.ax, byte_ready() ? 0xFF : 0x00); break;
    case 0x0E: set_lo(r.ax, 26); break;
    case 0x19: set_lo(r.ax, 2); break;
    case 0x1A: g_dta = far(r.ds, r.dx); break;
    case 0x25:
      // A vector is four bytes at number times 4, offset first and segment second; the one for INT
      // 21h sits at 84h.
      dos_write16(lo(r.ax) * 4u, r.dx);
      dos_write16(lo(r.ax) * 4u + 2, r.ds);
      break;
    case 0x2A: {
      struct tm lt = local_now();
      r.cx = (uint16_t)(lt.tm_year + 1900);
      r.dx = (uint16_t)(((lt.tm_mon + 1) << 8) | lt.tm_mday);
      set_lo(r.ax, (uint8_t)lt.tm_wday);
      break;
    }
    case 0x2C: {
      int cs;
      struct tm lt = local_now(&cs);
      r.cx = (uint16_t)((lt.tm_hour << 8) | lt.tm_min);
      r.dx = (uint16_t)((lt.tm_sec << 8) | cs);
      break;
    }
    case 0x2F: r.es = (uint16_t)(dta() >> 16); r.bx = (uint16_t)dta(); break;
    case 0x30: r.ax = 0x0005; r.bx = 0; r.cx = 0; break;
    case 0x35:
      r.bx = dos_read16(lo(r.ax) * 4u);
      r.es = dos_read16(lo(r.ax) * 4u + 2);
      break;
    case 0x36: {
      struct statvfs sv;
      if (lo(r.dx) > 26 || statvfs(".", &sv) != 0) {
        // This function reports failure by AX = FFFFh, not by the carry flag.
        r.ax = 0xFFFF;
        break;
      }
      auto clusters = [](unsigned long long bytes) {
        unsigned long long c = bytes / 32768;
        return (uint16_t)(c > 65535 ? 65535 : c);
      };
      // 64 sectors of 512 bytes make the 32768-byte cluster that the lambda divides by; the
      // numbers must change together.
      r.ax = 64;
      r.bx = clusters((unsigned long long)sv.f_bavail * sv.f_frsize);
      r.cx = 512;
      r.dx = clusters((unsigned long long)sv.f_blocks * sv.f_frsize);
      break;
    }
    case 0x39:
      if (mkdir(name_at(r.ds, r.dx).c_str(), 0777) != 0) return fail(r, errno == EEXIST ? 5 : dos_error(errno));
      ok(r);
      break;
    case 0x3A:
      if (rmdir(name_at(r.ds, r.dx).c_str()) != 0) return fail(r, errno == ENOENT ? 3 : dos_error(errno));
      ok(r);
      break;
    case 0x3B:
      if (chdir(name_at(r.ds, r.dx).c_str()) != 0) return fail(r, 3);
      ok(r);
      break;
    case 0x3C: open_file(r, true); break;
    case 0x3D: open_file(r, false); break;
    case 0x3E: {
      int fd = handle_fd(r.bx);
      if (fd < 0) return fail(r, 6);
      // Host descriptors 0 to 2 stay open because stdio and the console still use them. Only the
      // DOS handle is closed, and open_file does not hand it out again.
      if (r.bx > 2) close(fd);
      g_fd[r.bx] = -1;
      ok(r);
      break;
    }
    case 0x3F: read_handle(r); break;
    case 0x40: write_handle(r); break;
    case 0x41:
      if (unlink(name_at(r.ds, r.dx).c_str()) != 0) return fail(r, dos_error(errno));
      ok(r);
      break;
    case 0x42: {
      int fd = handle_fd(r.bx);
      if (fd < 0) return fail(r, 6);
      if (lo(r.ax) > 2) return fail(r, 1);
      static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
      // CX:DX is one signed number: FFFFh:FFF6h is -10, which with AL = 2 means ten bytes before
      // the end.
      int32_t by = (int32_t)(((uint32_t)r.cx << 16) | r.dx);
      if (r.bx <= 2 && isatty(fd)) return fail(r, 1);
      off_t at = lseek(fd, by, whence[lo(r.ax)]);
      if (at < 0) return fail(r, errno == EINVAL ? 0x19 : dos_error(errno));
      r.ax = (uint16_t)at;
      r.dx = (uint16_t)((uint64_t)at >> 16);
      ok(r);
      break;
    }
    case 0x43: {
      std::string path = name_at(r.ds, r.dx);
      struct stat st;
      if (stat(path.c_str(), &st) != 0) return fail(r, dos_error(errno));
      if (lo(r.ax) == 0) {
        std::string base = read_asciz(r.ds, r.dx);
        size_t cut = base.find_last_of("/\\:");
        r.cx = attributes_of(path, cut == std::string::npos ? base.c_str() : base.c_str() + cut + 1, st);
        r.cx &= (uint16_t)~0x02;  // hidden is a name's mark here, not a bit
        if (path.find_last_of('/') != std::string::npos ? path[path.find_last_of('/') + 1] == '.' : path[0] == '.')
          r.cx |= 0x02;
      } else if (lo(r.ax) == 1) {
        mode_t m = st.st_mode & 07777;
        // Setting read-only takes the write permission from everybody, but clearing it gives it
        // back to the owner alone: 0666 becomes 0444 and then 0644. The other attribute bits in CX
        // are ignored.
        m = (r.cx & 1) ? (m & ~(mode_t)0222) : (m | S_IWUSR);
        if (chmod(path.c_str(), m) != 0) return fail(r, dos_error(errno));
      } else {
        return fail(r, 1);
      }
      ok(r);
      break;
    }
    case 0x44: {
      if (lo(r.ax) != 0) return unknown(r);
      int fd = handle_fd(r.bx);
      if (fd < 0) return fail(r, 6);
      // Bit 7 marks a device, so a terminal on handle 0 answers C1h and on handle 1 C2h.
      if (isatty(fd))
        r.dx = (uint16_t)(0x80 | 0x40 | (r.bx == 0 ? 0x01 : 0) | (r.bx == 1 || r.bx == 2 ? 0x02 : 0));
      else
        r.dx = 0x0002;  // a file on drive C:
      r.ax = r.dx;
      ok(r);
      break;
    }
    case 0x47: {
      char cwd[4096];
      if (lo(r.dx) > 3 || !getcwd(cwd, sizeof cwd)) return fail(r, 0x0F);
      // DOS returns the path without its leading backslash, so the root directory is an empty
      // text.
      std::string s = cwd[0] == '/' ? cwd + 1 : cwd;
      if (s.size() > 63) return fail(r, 3);
      for (char& c : s)
        if (c == '/') c = '\\';
      dos_write_far(far(r.ds, r.si), s.c_str(), s.size() + 1);
      r.ax = 0x0100;
      ok(r);
      break;
    }
    case 0x4E: find_first(r); break;
    case 0x4F: find_next(r); break;
    case 0x56: {
      std::string from = name_at(r.ds, r.dx), to = name_at(r.es, r.di);
      if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {  // a file system without the flag
          struct stat st;
          // lstat does not follow links, so a link whose target is missing still counts as an
          // existing name.
          if (lstat(to.c_str(), &st) == 0) return fail(r, 5);
          if (rename(from.c_str(), to.c_str()) == 0) return ok(r);
          e = errno;
        }
        return fail(r, e == EEXIST ? 5 : dos_error(e));
      }
      ok(r);
      break;
    }
    case 0x57: {
      int fd = handle_fd(r.bx);
      if (fd < 0) return fail(r, 6);
      if (lo(r.ax) == 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(r, dos_error(errno));
        dos_time_date(st.st_mtime, r.cx, r.dx);
      } else if (lo(r.ax) == 1) {
        // Undoes the packing of dos_time_date: 586Fh gives year 44 + 80 = 124 (2024), month index
        // 2 and day 15.
        struct tm lt{};
        lt.tm_year = (r.dx >> 9) + 80;
        lt.tm_mon = ((r.dx >> 5) & 15) - 1;
        lt.tm_mday = r.dx & 31;
        lt.tm_hour = r.cx >> 11;
        lt.tm_min = (r.cx >> 5) & 63;
        lt.tm_sec = (r.cx & 31) * 2;
        // Leaves it to mktime to work out whether daylight saving time applied on that date.
        lt.tm_isdst = -1;
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = mktime(&lt);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        if (futimens(fd, ts) != 0) return fail(r, dos_error(errno));
      } else {
        return fail(r, 1);
      }
      ok(r);
      break;
    }
    case 0x62: r.bx = kPspSegment; break;
    default: unknown(r);
  }
}

}  // namespace

void dos_service(uint8_t n, DosRegs& r) {
  switch (n) {
    case 0x10: int10(r); break;
    // INT 11h and 12h just return a word of the BIOS data area and leave the flags as they were.
    case 0x11: r.ax = dos_read16(bda(0x10)); break;
    case 0x12: r.ax = dos_read16(bda(0x13)); break;
    case 0x16: int16(r); break;
    case 0x1A: int1a(r); break;
    case 0x21: int21(r); break;
    default: unknown(r);
  }
}
