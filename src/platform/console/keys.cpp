// keys.cpp - decoding terminal key sequences into DOS key events.
//
// Three sources, tried in this order: the sequences added from terminfo
// (longest match wins); the escape sequences that xterm-like terminals and
// the Linux console send (CSI "ESC [ params final" and SS3 "ESC O x",
// with xterm's modifier parameter 2..8 for Shift, Alt and Ctrl); Esc before
// a character, which terminals send for Alt with that character.  DOS codes
// for the modified keys are those of the enhanced keyboard BIOS; Shift
// leaves cursor keys as they are.
#include "platform/console/keys.h"

#include <cstring>

namespace {

constexpr uint8_t ESC = 27;

// Scan codes of the US keyboard, by unshifted and shifted character.
struct ScanRow {
  const char* plain;
  const char* shifted;
  uint8_t first_scan;
};
constexpr ScanRow kRows[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

enum : uint8_t {
  SC_ESC = 0x01,
  SC_BACKSPACE = 0x0E,
  SC_TAB = 0x0F,
  SC_ENTER = 0x1C,
  SC_SPACE = 0x39,
};

// The cursor-pad keys and their DOS codes plain, with Ctrl and with Alt.
enum PadKey { HOME, UP, PGUP, LEFT, RIGHT, END, DOWN, PGDN, INS, DEL };
struct PadCodes {
  uint8_t plain, ctrl, alt;
};
constexpr PadCodes kPad[] = {
    {71, 119, 151}, {72, 141, 152}, {73, 132, 153}, {75, 115, 155}, {77, 116, 157},
    {79, 117, 159}, {80, 145, 160}, {81, 118, 161}, {82, 146, 162}, {83, 147, 163},
};

// xterm's modifier parameter (2..8) as CONSOLE_* bits.
uint8_t modifier_bits(int m) {
  if (m < 2) return 0;
  int b = m - 1;
  uint8_t bits = 0;
  if (b & 1) bits |= CONSOLE_SHIFT;
  if (b & 2) bits |= CONSOLE_ALT;
  if (b & 4) bits |= CONSOLE_CTRL;
  return bits;
}

ConsoleKey pad_key(PadKey k, uint8_t mods) {
  const PadCodes& c = kPad[k];
  uint8_t scan = (mods & CONSOLE_ALT) ? c.alt : (mods & CONSOLE_CTRL) ? c.ctrl : c.plain;
  return {0, scan, mods};
}

// Function key n (1..12) with modifiers.
ConsoleKey fn_key(int n, uint8_t mods) {
  uint8_t scan;
  if (n <= 10) {
    uint8_t base = (mods & CONSOLE_ALT) ? 104 : (mods & CONSOLE_CTRL) ? 94 : (mods & CONSOLE_SHIFT) ? 84 : 59;
    scan = (uint8_t)(base + n - 1);
  } else {
    uint8_t base = (mods & CONSOLE_ALT) ? 139 : (mods & CONSOLE_CTRL) ? 137 : (mods & CONSOLE_SHIFT) ? 135 : 133;
    scan = (uint8_t)(base + n - 11);
  }
  return {0, scan, mods};
}

// The key for a final byte of "ESC [ 1 ; m X" or "ESC O X"; false if none.
bool letter_key(uint8_t final, uint8_t mods, ConsoleKey* key) {
  switch (final) {
    case 'A': *key = pad_key(UP, mods); return true;
    case 'B': *key = pad_key(DOWN, mods); return true;
    case 'C': *key = pad_key(RIGHT, mods); return true;
    case 'D': *key = pad_key(LEFT, mods); return true;
    case 'H': *key = pad_key(HOME, mods); return true;
    case 'F': *key = pad_key(END, mods); return true;
    case 'P': case 'Q': case 'R': case 'S': *key = fn_key(final - 'P' + 1, mods); return true;
    case 'Z': *key = {0, SC_TAB, (uint8_t)(mods | CONSOLE_SHIFT)}; return true;
    default: return false;
  }
}

// The key for "ESC [ n ; m ~"; false if none.
bool tilde_key(int n, uint8_t mods, ConsoleKey* key) {
  switch (n) {
    case 1: case 7: *key = pad_key(HOME, mods); return true;
    case 2: *key = pad_key(INS, mods); return true;
    case 3: *key = pad_key(DEL, mods); return true;
    case 4: case 8: *key = pad_key(END, mods); return true;
    case 5: *key = pad_key(PGUP, mods); return true;
    case 6: *key = pad_key(PGDN, mods); return true;
    case 11: case 12: case 13: case 14: case 15: *key = fn_key(n - 10, mods); return true;
    case 17: case 18: case 19: case 20: case 21: *key = fn_key(n - 11, mods); return true;
    case 23: case 24: *key = fn_key(n - 12, mods); return true;
    default: return false;
  }
}

// Keys of the numeric keypad in application mode ("ESC O x").
bool keypad_key(uint8_t final, ConsoleKey* key) {
  if (final >= 'p' && final <= 'y') { *key = key_for_char((uint8_t)('0' + final - 'p')); return true; }
  const char* from = "jkmnoMX";
  const char* to = "*+-./\r=";
  if (const char* p = final ? std::strchr(from, final) : nullptr) {
    *key = key_for_char((uint8_t)to[p - from]);
    return true;
  }
  return false;
}

// Alt with character c, as the enhanced keyboard BIOS reports it; false
// when Alt gives nothing with that key.
bool alt_key(uint8_t c, ConsoleKey* key) {
  if (c == ESC) return false;
  ConsoleKey k = key_for_char(c);
  if (c >= '1' && c <= '9') k.scan = (uint8_t)(120 + c - '1');
  else if (c == '0') k.scan = 129;
  else if (c == '-') k.scan = 130;
  else if (c == '=') k.scan = 131;
  else if (c == '\t') k.scan = 165;
  else if (c == 127 || c == 8) k.scan = SC_BACKSPACE;
  if (k.scan == 0) return false;
  *key = {0, k.scan, CONSOLE_ALT};
  return true;
}

}  // namespace

ConsoleKey key_for_char(uint8_t ch) {
  switch (ch) {
    case 8: return {8, SC_BACKSPACE, 0};
    case 9: return {9, SC_TAB, 0};
    case 10: return {10, SC_ENTER, CONSOLE_CTRL};
    case 13: return {13, SC_ENTER, 0};
    case 27: return {27, SC_ESC, 0};
    case ' ': return {' ', SC_SPACE, 0};
    case 127: return {127, SC_BACKSPACE, CONSOLE_CTRL};
    default: break;
  }
  for (const ScanRow& r : kRows) {
    if (const char* p = ch ? std::strchr(r.plain, ch) : nullptr)
      return {ch, (uint8_t)(r.first_scan + (p - r.plain)), 0};
    if (const char* p = ch ? std::strchr(r.shifted, ch) : nullptr)
      return {ch, (uint8_t)(r.first_scan + (p - r.shifted)), CONSOLE_SHIFT};
  }
  if (ch >= 1 && ch <= 26) {  // Ctrl with a letter
    ConsoleKey k = key_for_char((uint8_t)('a' + ch - 1));
    return {ch, k.scan, CONSOLE_CTRL};
  }
  switch (ch) {
    case 0: return {0, 0x03, CONSOLE_CTRL};   // Ctrl-@
    case 28: return {28, 0x2B, CONSOLE_CTRL}; // Ctrl-backslash
    case 29: return {29, 0x1B, CONSOLE_CTRL}; // Ctrl-]
    case 30: return {30, 0x07, CONSOLE_CTRL | CONSOLE_SHIFT};
    case 31: return {31, 0x0C, CONSOLE_CTRL | CONSOLE_SHIFT};
    default: return {ch, 0, 0};
  }
}

KeyDecoder::KeyDecoder() = default;

void KeyDecoder::add(const std::string& seq, ConsoleKey key) {
  if (seq.empty()) return;
  for (Entry& e : entries_)
    if (e.seq == seq) {
      e.key = key;
      return;
    }
  entries_.push_back({seq, key});
}

KeyMatch KeyDecoder::decode(const uint8_t* bytes, size_t n, bool complete, ConsoleKey* key,
                            size_t* used) const {
  // Sequences named by the terminal description.
  const Entry* best = nullptr;
  bool longer = false;
  for (const Entry& e : entries_) {
    size_t len = e.seq.size();
    if (len <= n && std::memcmp(e.seq.data(), bytes, len) == 0) {
      if (!best || len > best->seq.size()) best = &e;
    } else if (len > n && std::memcmp(e.seq.data(), bytes, n) == 0) {
      longer = true;
    }
  }
  if (longer && !complete) return KeyMatch::PARTIAL;
  if (best) {
    *key = best->key;
    *used = best->seq.size();
    return KeyMatch::KEY;
  }

  if (bytes[0] != ESC) {
    // The Backspace key of most terminals sends DEL.
    *key = bytes[0] == 127 ? ConsoleKey{8, SC_BACKSPACE, 0} : key_for_char(bytes[0]);
    *used = 1;
    return KeyMatch::KEY;
  }
  if (n == 1) {
    if (!complete) return KeyMatch::PARTIAL;
    *key = key_for_char(ESC);
    *used = 1;
    return KeyMatch::KEY;
  }

  if (bytes[1] == '[' && n >= 3 && bytes[2] == '[') {  // Linux console F1..F5
    if (n == 3) {
      if (!complete) return KeyMatch::PARTIAL;
    } else {
      *used = 4;
      if (bytes[3] >= 'A' && bytes[3] <= 'E') {
        *key = fn_key(bytes[3] - 'A' + 1, 0);
        return KeyMatch::KEY;
      }
      return KeyMatch::IGNORED;
    }
  } else if (bytes[1] == '[') {
    // CSI: parameter bytes, intermediate bytes, one final byte.
    size_t i = 2;
    int params[4] = {0, 0, 0, 0};
    int np = 0;
    bool digits = false;
    while (i < n && bytes[i] >= 0x30 && bytes[i] <= 0x3F) {
      uint8_t c = bytes[i];
      if (c >= '0' && c <= '9') {
        if (np < 4 && params[np] < 10000) params[np] = params[np] * 10 + (c - '0');
        digits = true;
      } else if (c == ';') {
        if (np < 4) np++;
      } else {
        np = 5;  // private parameters: no key of ours
      }
      i++;
    }
    while (i < n && bytes[i] >= 0x20 && bytes[i] <= 0x2F) {
      np = 5;
      i++;
    }
    if (i < n && bytes[i] >= 0x40 && bytes[i] <= 0x7E) {
      *used = i + 1;
      uint8_t final = bytes[i];
      if (np <= 3) {
        int count = (digits || np > 0) ? np + 1 : 0;
        uint8_t mods = count >= 2 ? modifier_bits(params[1]) : 0;
        if (final == '~' && count >= 1 && tilde_key(params[0], mods, key)) return KeyMatch::KEY;
        if (final != '~' && (count == 0 || params[0] <= 1) && letter_key(final, mods, key))
          return KeyMatch::KEY;
      }
      return KeyMatch::IGNORED;
    }
    if (i < n) {  // a byte that cannot be in a CSI: the Esc was a key
      *key = key_for_char(ESC);
      *used = 1;
      return KeyMatch::KEY;
    }
    if (!complete) return KeyMatch::PARTIAL;
    if (n > 2) {  // a cut sequence: drop it
      *used = n;
      return KeyMatch::IGNORED;
    }
  } else if (bytes[1] == 'O') {
    if (n >= 3) {
      *used = 3;
      if (letter_key(bytes[2], 0, key) || keypad_key(bytes[2], key)) return KeyMatch::KEY;
      return KeyMatch::IGNORED;
    }
    if (!complete) return KeyMatch::PARTIAL;
  }

  // Esc with a character: Alt with it; otherwise the Esc key alone.
  if (alt_key(bytes[1], key)) {
    *used = 2;
    return KeyMatch::KEY;
  }
  *key = key_for_char(ESC);
  *used = 1;
  return KeyMatch::KEY;
}
