// terminal.cpp - termios modes, fatal-signal restore, raw reads and
// terminfo output for the console.
//
// Choices for Linux: the keypad is left in the terminal's normal mode
// (no keypad-transmit string is sent), so nothing but the termios modes
// must be put back; the decoder knows the normal-mode sequences besides the
// ones terminfo names.  Cell characters are code page 437 and are shown as
// the matching Unicode characters when the locale (LC_ALL, LC_CTYPE, LANG)
// is UTF-8, otherwise as themselves when printable ASCII and '?' when not.
// Colours follow the DOS attribute: with 16 colours bright foregrounds are
// the bright colours, with 8 they are bold; blink is the blink attribute.
// Without a usable terminal description VT100/ANSI sequences are used.
#include "platform/console/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <curses.h>
#include <term.h>

#include "platform/console/keys.h"

namespace {

bool g_setup_done = false;
bool g_have_terminfo = false;
bool g_utf8 = false;
int g_colors = 8;
bool g_wraps = false;  // automatic margins without the VT100 delay

const char* g_cup = nullptr;
const char* g_clear = nullptr;
const char* g_sgr0 = nullptr;
const char* g_setaf = nullptr;
const char* g_setab = nullptr;
const char* g_bold = nullptr;
const char* g_blink = nullptr;
const char* g_u7 = nullptr;
const char* g_csr = nullptr;
const char* g_sc = nullptr;
const char* g_rc = nullptr;
const char* g_ind = nullptr;
const char* g_ri = nullptr;

// Key-terminal modes.  Read by the signal handlers, so plain globals.
termios g_own_modes;
bool g_have_own = false;
volatile sig_atomic_t g_taken = 0;  // not in its own modes
TermMode g_mode = TermMode::OWN;
volatile sig_atomic_t g_winch = 1;

// Signals whose default action ends the process.  The faults (and abort)
// are passed on to a handler installed before ours (a sanitizer's); the
// others are only caught while nobody else handles them.
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGQUIT, SIGTERM,
                          SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                          SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP};
constexpr size_t kFaults = 5;
bool g_caught[sizeof kFatal / sizeof kFatal[0]];
struct sigaction g_old_fatal[sizeof kFatal / sizeof kFatal[0]];
struct sigaction g_old_tstp;
bool g_handlers = false;
bool g_winch_handler = false;

// Puts the terminal's own modes back (async-signal-safe).
void put_own_modes() {
  if (g_have_own) tcsetattr(STDIN_FILENO, TCSANOW, &g_own_modes);
}

void apply_mode(TermMode mode) {
  if (!g_have_own) return;
  if (mode == TermMode::OWN) {
    put_own_modes();
    g_taken = 0;
    return;
  }
  termios t = g_own_modes;
  t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR | ISTRIP);
  if (mode == TermMode::WAIT) {
    t.c_lflag &= ~(tcflag_t)ISIG;
    t.c_iflag &= ~(tcflag_t)IXON;
  } else {
    t.c_lflag |= ISIG;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  g_taken = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

void on_fatal(int sig) {
  if (g_taken) put_own_modes();
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; i++)
    if (kFatal[i] == sig) sigaction(sig, &g_old_fatal[i], nullptr);
  // Delivered with the former action once this handler returns (a fault
  // repeats its instruction; a sent signal is pending).
  raise(sig);
}

void on_stop(int) {
  int saved = errno;
  bool was = g_taken;
  if (was) put_own_modes();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction mine;
  sigaction(SIGTSTP, &dfl, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);  // stops here until continued
  sigaction(SIGTSTP, &mine, nullptr);
  if (was) apply_mode(g_mode);
  errno = saved;
}

void on_winch(int) { g_winch = 1; }

void install_handlers() {
  if (g_handlers) return;
  g_handlers = true;
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; i++) {
    struct sigaction sa {};
    sigaction(kFatal[i], nullptr, &g_old_fatal[i]);
    bool dfl = !(g_old_fatal[i].sa_flags & SA_SIGINFO) && g_old_fatal[i].sa_handler == SIG_DFL;
    bool ign = !(g_old_fatal[i].sa_flags & SA_SIGINFO) && g_old_fatal[i].sa_handler == SIG_IGN;
    g_caught[i] = !ign && (dfl || i < kFaults);  // an ignored one stays so (nohup)
    if (!g_caught[i]) continue;
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kFatal[i], &sa, nullptr);
  }
  sigaction(SIGTSTP, nullptr, &g_old_tstp);
  if (g_old_tstp.sa_handler == SIG_DFL) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
  }
}

void remove_handlers() {
  if (!g_handlers) return;
  g_handlers = false;
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; i++)
    if (g_caught[i]) sigaction(kFatal[i], &g_old_fatal[i], nullptr);
  if (g_old_tstp.sa_handler == SIG_DFL) sigaction(SIGTSTP, &g_old_tstp, nullptr);
}

int out_char(int c) { return putc(c, stdout); }

void put_string(const char* s) {
  if (!s) return;
  if (g_have_terminfo) tputs(s, 1, out_char);
  else fputs(s, stdout);
}

const char* cap(const char* name, const char* fallback) {
  if (g_have_terminfo) {
    char* s = tigetstr(name);
    if (s && s != (char*)-1) return s;
    return nullptr;
  }
  return fallback;
}

bool locale_is_utf8() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* n : names) {
    const char* v = getenv(n);
    if (v && *v) return strcasestr(v, "UTF-8") || strcasestr(v, "utf8");
  }
  return false;
}

// Code page 437 as Unicode.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// DOS colour numbers as ANSI colour numbers.
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

void term_setup() {
  if (g_setup_done) return;
  g_setup_done = true;
  int err = 0;
  const char* term = getenv("TERM");
  if (term && *term && setupterm(nullptr, STDOUT_FILENO, &err) == OK) g_have_terminfo = true;
  g_utf8 = locale_is_utf8();
  if (g_have_terminfo) {
    g_colors = tigetnum("colors");
    g_wraps = tigetflag("am") > 0 && tigetflag("xenl") <= 0;
  }
  g_cup = cap("cup", "\033[%i%p1%d;%p2%dH");
  g_clear = cap("clear", "\033[H\033[2J");
  g_sgr0 = cap("sgr0", "\033[0m");
  g_setaf = cap("setaf", nullptr);
  g_setab = cap("setab", nullptr);
  g_bold = cap("bold", "\033[1m");
  g_blink = cap("blink", "\033[5m");
  g_u7 = cap("u7", "\033[6n");
  g_sc = cap("sc", "\0337");
  g_rc = cap("rc", "\0338");
  g_csr = cap("csr", "\033[%i%p1%d;%p2%dr");
  g_ind = cap("ind", "\n");
  g_ri = cap("ri", "\033M");
  if (!g_have_terminfo) g_colors = 8;
  if (!g_have_own && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_own_modes) == 0) g_have_own = true;
  if (isatty(STDOUT_FILENO) && !g_winch_handler) {
    g_winch_handler = true;
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
  }
}

void term_set_mode(TermMode mode) {
  if (!g_have_own) return;
  if (mode != TermMode::OWN) install_handlers();
  if (mode == g_mode) return;
  g_mode = mode;
  apply_mode(mode);
}

bool term_taken() { return g_mode != TermMode::OWN; }

bool term_own_maps_cr() { return g_have_own && (g_own_modes.c_iflag & ICRNL) && !(g_own_modes.c_iflag & IGNCR); }

void term_restore() {
  if (g_mode != TermMode::OWN) {
    g_mode = TermMode::OWN;
    apply_mode(TermMode::OWN);
  }
  remove_handlers();
}

int term_read(uint8_t* buf, size_t max, int timeout_ms) {
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) {
        if (timeout_ms < 0) continue;
        return 0;  // a short wait cut by a signal counts as passed
      }
      return -1;
    }
    if (r == 0) return 0;
    ssize_t n = read(STDIN_FILENO, buf, max);
    if (n > 0) return (int)n;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

bool term_size_changed() {
  if (!g_winch) return false;
  g_winch = 0;
  return true;
}

ConsoleSize term_size() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  if (g_have_terminfo) {
    int c = tigetnum("cols"), l = tigetnum("lines");
    if (c > 0 && l > 0) return {(uint16_t)c, (uint16_t)l};
  }
  return {80, 25};
}

void term_add_keys(KeyDecoder& d) {
  if (!g_have_terminfo) return;
  struct Named {
    const char* name;
    ConsoleKey key;
  };
  static const Named kKeys[] = {
      {"kcuu1", {0, 72, 0}}, {"kcud1", {0, 80, 0}}, {"kcub1", {0, 75, 0}}, {"kcuf1", {0, 77, 0}},
      {"khome", {0, 71, 0}}, {"kend", {0, 79, 0}},  {"kpp", {0, 73, 0}},   {"knp", {0, 81, 0}},
      {"kich1", {0, 82, 0}}, {"kdch1", {0, 83, 0}}, {"kcbt", {0, 15, CONSOLE_SHIFT}},
      {"kf1", {0, 59, 0}},   {"kf2", {0, 60, 0}},   {"kf3", {0, 61, 0}},   {"kf4", {0, 62, 0}},
      {"kf5", {0, 63, 0}},   {"kf6", {0, 64, 0}},   {"kf7", {0, 65, 0}},   {"kf8", {0, 66, 0}},
      {"kf9", {0, 67, 0}},   {"kf10", {0, 68, 0}},  {"kf11", {0, 133, 0}}, {"kf12", {0, 134, 0}},
  };
  for (const Named& k : kKeys) {
    char* s = tigetstr(k.name);
    // Single bytes (a Backspace or Tab named as a key) stay characters.
    if (s && s != (char*)-1 && std::strlen(s) > 1) d.add(s, k.key);
  }
  // Shift, Ctrl and Alt forms of F1..F12 where the description numbers
  // them as F13 and up (xterm's convention).
  for (int n = 1; n <= 12; n++) {
    const uint8_t base_lo[3] = {84, 94, 104}, base_hi[3] = {135, 137, 139};
    const uint8_t mods[3] = {CONSOLE_SHIFT, CONSOLE_CTRL, CONSOLE_ALT};
    const int offset[3] = {12, 24, 48};
    for (int m = 0; m < 3; m++) {
      char name[16];
      std::snprintf(name, sizeof name, "kf%d", n + offset[m]);
      char* s = tigetstr(name);
      uint8_t scan = n <= 10 ? (uint8_t)(base_lo[m] + n - 1) : (uint8_t)(base_hi[m] + n - 11);
      if (s && s != (char*)-1 && std::strlen(s) > 1) d.add(s, {0, scan, mods[m]});
    }
  }
}

void term_move(uint16_t col, uint16_t row) {
  // A description without cursor addressing (a dumb terminal) gets none.
  if (g_have_terminfo) {
    if (g_cup) put_string(tiparm(g_cup, (int)row, (int)col));
  } else {
    std::printf("\033[%d;%dH", row + 1, col + 1);
  }
}

void term_clear_screen(uint8_t attr) {
  if (attr != 0x07) term_set_attr(attr);
  put_string(g_clear);
  if (attr != 0x07) term_reset_attr();
}

void term_set_attr(uint8_t attr) {
  term_reset_attr();
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  bool bright = fg & 8;
  if (bright && g_colors < 16) put_string(g_bold);
  if (attr & 0x80) put_string(g_blink);
  if (g_colors >= 8) {
    int f = kAnsi[fg & 7] + ((bright && g_colors >= 16) ? 8 : 0);
    if (g_have_terminfo && g_setaf && g_setab) {
      put_string(tiparm(g_setaf, f));
      put_string(tiparm(g_setab, kAnsi[bg]));
    } else if (!g_have_terminfo) {
      std::printf("\033[%d;%dm", f < 8 ? 30 + f : 90 + f - 8, 40 + kAnsi[bg]);
    }
  } else if (bg > (fg & 7)) {
    const char* rev = g_have_terminfo ? tigetstr("rev") : "\033[7m";
    if (rev && rev != (char*)-1) put_string(rev);
  }
}

void term_reset_attr() { put_string(g_sgr0); }

bool term_scroll_rows(uint16_t top, uint16_t bottom, int count, uint16_t screen_rows) {
  if (!g_csr || !(count > 0 ? g_ind : g_ri)) return false;
  auto region = [](int t, int b) {
    if (g_have_terminfo) put_string(tiparm(g_csr, t, b));
    else std::printf("\033[%d;%dr", t + 1, b + 1);
  };
  region(top, bottom);
  term_move(0, count > 0 ? bottom : top);
  for (int n = count > 0 ? count : -count; n > 0; n--) put_string(count > 0 ? g_ind : g_ri);
  region(0, screen_rows - 1);
  return true;
}

bool term_wraps_itself() { return g_wraps; }

bool term_save_cursor() {
  if (!g_sc || !g_rc) return false;
  put_string(g_sc);
  return true;
}

void term_restore_cursor() { put_string(g_rc); }

void term_index() { std::fputs("\033D", stdout); }

void term_glyph(uint8_t ch) {
  if (g_utf8) {
    uint16_t u = kCp437[ch];
    if (u < 0x80) {
      putc((int)u, stdout);
    } else if (u < 0x800) {
      putc(0xC0 | (u >> 6), stdout);
      putc(0x80 | (u & 0x3F), stdout);
    } else {
      putc(0xE0 | (u >> 12), stdout);
      putc(0x80 | ((u >> 6) & 0x3F), stdout);
      putc(0x80 | (u & 0x3F), stdout);
    }
    return;
  }
  putc(ch >= 32 && ch < 127 ? ch : ch == 0 ? ' ' : '?', stdout);
}

const char* term_cursor_request() { return g_u7; }
