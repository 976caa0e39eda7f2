// keyboard.cpp - the keyboard table: getch, getche, kbhit.
//
// The keys come from the console (platform/console/console.h): raw and
// unechoed from a terminal, decoded into DOS codes (0 and then the scan
// code for function and cursor keys), or the bytes of standard input
// without a terminal, where the end of input gives -1.
#include "builtins/tables.h"
#include "platform/console/console.h"

namespace {

// getch(): the next key's character code without echo; 0 and then the scan
// code for a key without one; -1 at the end of input.
void bi_getch(CallContext& ctx) { return_long(ctx, console_getch()); }

// getche(): as getch, and the character is written to the console.
void bi_getche(CallContext& ctx) { return_long(ctx, console_getche()); }

// kbhit(): -1 when a key is waiting, 0 otherwise; consumes nothing.
void bi_kbhit(CallContext& ctx) { return_long(ctx, console_kbhit() ? -1 : 0); }

const BuiltinEntry kRows[] = {
    {"getch", bi_getch, 0, 0},
    {"getche", bi_getche, 0, 0},
    {"kbhit", bi_kbhit, 0, 0},
};

}  // namespace

Rows keyboard_rows() { return kRows; }
