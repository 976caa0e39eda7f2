// keys.h - turning terminal input bytes into DOS key events.
//
// A KeyDecoder holds the byte sequences that function and cursor keys send
// (those terminfo names for the terminal, and the common xterm/VT forms
// beside them) with the DOS key each one means.  Ordinary bytes are keys of
// their own, with the scan code of the US-keyboard key that gives them.
// Internal to the console layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/console.h"

// The scan code of the US-keyboard key that gives character `ch`, and the
// shift bits it needs (Shift for capitals and upper symbols, Ctrl for
// control characters).  Scan 0 for bytes no key gives.
ConsoleKey key_for_char(uint8_t ch);

enum class KeyMatch {
  KEY,       // a key was decoded; `used` bytes make it
  PARTIAL,   // the bytes so far begin a longer sequence: wait for more
  IGNORED,   // an unknown escape sequence of `used` bytes: drop it
};

class KeyDecoder {
 public:
  // The built-in xterm/VT sequences only.
  KeyDecoder();

  // Adds (or replaces) the sequence `seq` as the key `key`.
  void add(const std::string& seq, ConsoleKey key);

  // Decodes the front of `bytes` (n > 0).  With `complete` set no more bytes
  // are coming soon (the wait after a partial sequence has passed): a lone
  // Esc is then the Esc key, and Esc before a character is Alt with it.
  KeyMatch decode(const uint8_t* bytes, size_t n, bool complete, ConsoleKey* key,
                  size_t* used) const;

 private:
  struct Entry {
    std::string seq;
    ConsoleKey key;
  };
  std::vector<Entry> entries_;
};
