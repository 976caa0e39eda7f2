// console_probe - runs console operations named on its command line, for
// the terminal tests (tests/console_terminal.py), which look at the screen
// afterwards.  Texts take \n, \r and \xHH.
//
//   clear ATTR | put COL ROW CHAR ATTR | text COL ROW TEXT ATTR |
//   scroll COL0 ROW0 COL1 ROW1 LINES ATTR | tty TEXT | at COL ROW |
//   print TEXT | update | key (waits for a key) | where (prints the cursor)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console/console.h"
#include "driver/run.h"

namespace {

std::string unescape(const char* s) {
  std::string out;
  for (; *s; s++) {
    if (*s != '\\' || !s[1]) {
      out += *s;
      continue;
    }
    s++;
    if (*s == 'n') out += '\n';
    else if (*s == 'r') out += '\r';
    else if (*s == 'x' && s[1] && s[2]) {
      out += (char)std::strtol(std::string(s + 1, 2).c_str(), nullptr, 16);
      s += 2;
    } else out += *s;
  }
  return out;
}

int num(const char* s) { return (int)std::strtol(s, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) {
        std::fprintf(stderr, "console_probe: %s needs %d values\n", op.c_str(), n);
        std::exit(2);
      }
    };
    if (op == "clear") {
      need(1);
      console_clear((uint8_t)num(argv[++i]));
    } else if (op == "put") {
      need(4);
      int c = num(argv[i + 1]), r = num(argv[i + 2]), ch = num(argv[i + 3]), a = num(argv[i + 4]);
      console_put_cell((uint16_t)c, (uint16_t)r, {(uint8_t)ch, (uint8_t)a});
      i += 4;
    } else if (op == "text") {
      need(4);
      int c = num(argv[i + 1]), r = num(argv[i + 2]), a = num(argv[i + 4]);
      std::string t = unescape(argv[i + 3]);
      for (size_t k = 0; k < t.size(); k++)
        console_put_cell((uint16_t)(c + k), (uint16_t)r, {(uint8_t)t[k], (uint8_t)a});
      i += 4;
    } else if (op == "scroll") {
      need(6);
      console_scroll({(uint16_t)num(argv[i + 1]), (uint16_t)num(argv[i + 2])},
                     {(uint16_t)num(argv[i + 3]), (uint16_t)num(argv[i + 4])}, num(argv[i + 5]),
                     (uint8_t)num(argv[i + 6]));
      i += 6;
    } else if (op == "tty") {
      need(1);
      for (char ch : unescape(argv[++i])) console_teletype((uint8_t)ch);
    } else if (op == "at") {
      need(2);
      console_set_cursor((uint16_t)num(argv[i + 1]), (uint16_t)num(argv[i + 2]));
      i += 2;
    } else if (op == "print") {
      need(1);
      std::fputs(unescape(argv[++i]).c_str(), stdout);
    } else if (op == "update") {
      console_update();
    } else if (op == "key") {
      console_getch();
    } else if (op == "where") {
      ConsolePos p = console_cursor();
      std::printf("where %d %d", p.col, p.row);
    } else {
      std::fprintf(stderr, "console_probe: unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  exit_process(0);
}
