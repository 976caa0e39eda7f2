// nodes.h - the compiled form of a script function: values, frames, nodes
// and statement records, shared by the compiler (compile.cpp) and the
// runner (tree.cpp).
//
// A function's body is a tree of statement records (Stmt); expressions are
// trees of nodes (Node).  Each carries the function that runs it, chosen
// when compiling from what is known of its operands (a "form"), so running
// is a chain of indirect calls with no decisions the compiler could make.
//
// Badly formed code compiles too.  Where reading a piece of code would end
// the run with a message (a missing operand, bracket, ';' or ':', a break
// outside a loop), the tree holds an Err: an error node or statement
// raises it when it is reached, after the operands read before it were
// evaluated, and a construct that would pass over the piece without running
// it (an untaken branch, a loop's last pass, a skipped case, the search of
// a goto for its label) raises the error the passing would meet, when there
// is one.  Code that is well formed carries no Err and takes the plain
// forms: badly formed code costs nothing where there is none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builtins/core/registry.h"
#include "data/atom.h"
#include "data/variable.h"
#include "engine/value.h"
#include "frontend/token.h"

struct ScriptFunction;

namespace engine {

// ---- errors of badly formed code ------------------------------------------------

// A message the reading of a piece of code ends the run with, and where:
// `at` is the token the position names.  `num` fills a %d or %X of the text
// (-1: none), `text` a %s.
struct Err {
  uint16_t msg;
  int32_t num;
  const char* text;
  Token* at;
};

// Ends the run with e's message at its place.
[[noreturn]] void raise(const Err* e);

// ---- frames, nodes and statements -------------------------------------------------

struct Node;
struct Stmt;

// The frame of a call run from its tree.
struct Frame {
  Value* params;     // one slot per argument passed
  Value* locals;
  uint16_t nparams;  // the number of arguments passed
  bool has_value;    // ret holds the returned value
  const char* pending;  // the label of the goto being carried out
  Value ret;
  Token* ret_at;     // the position after the return statement that ended the
                     // call (what a caller outside the trees reports next)
  CallContext* ctx;
};

using EvalFn = Value (*)(Frame* f, const Node* n);
using TestFn = bool (*)(Frame* f, const Node* n);
using RunFn = int (*)(Frame* f, const Stmt* s);

enum NodeFlag : uint8_t {
  F_RVALUE = 0x01,  // only the value is used
  F_VOID = 0x02,    // the value is not used at all
  F_PURE = 0x04,    // evaluating the subtree calls nothing and assigns nothing
  F_BORROW = 0x08,  // member: a borrowed reference is enough
  F_PLACE = 0x10,   // element or member: a chain over a leaf with indexes that
                    // change nothing (found in place, run_place.cpp)
};

enum NodeKind : uint8_t {
  K_LOCAL, K_PARAM, K_GLOBAL, K_NUMBER, K_LITERAL, K_BINARY, K_ASSIGN, K_AND, K_OR, K_COND,
  K_COMMA, K_PREFIX, K_POSTFIX, K_INDEX, K_MEMBER, K_CALL, K_INIT,
  K_ERROR,  // evaluates args[0 .. argc-1] in order, then raises err (when set)
  K_BIND,   // binds the call token tok to its function (message 49), giving nothing
  K_CHAIN,  // a long left-deep chain (args: its nodes from the innermost up)
  K_GUARD,  // watches the host stack, then evaluates a (a deep subtree)
  K_PROFILED,  // profiling: evaluates a, the expression of a statement, as a run of its line
};

struct Node {
  mutable EvalFn fn;  // a call node takes the compiled-call form once it knows its callee
  TestFn test;    // a condition's truth (set for conditions only)
  uint16_t op;
  uint16_t base;  // K_ASSIGN: the plain operator of a compound assignment
  uint8_t kind;
  uint8_t flags;
  int16_t slot;   // K_LOCAL: slot; K_PARAM: parameter number; shapes: the left slot
  uint16_t argc;  // K_CALL, K_INIT, K_ERROR, K_CHAIN
  uint16_t height;  // the depth of the subtree (evaluating it recurses that deep)
  int16_t ls, rs;   // the slots of a and b when they are locals or parameters
  int16_t xs, ys;   // a fused store: the slots of the binary step's operands
  Variable* var;  // K_GLOBAL, K_LITERAL
  Value k;        // K_NUMBER; shapes: the right operand's number
  Node* a;
  Node* b;
  Node* c;
  Node** args;     // K_CALL, K_INIT, K_ERROR, K_CHAIN
  uint8_t* lone;   // K_CALL: 1 for a lone variable passed by reference
  uint8_t* copy;   // K_CALL: 1 for an argument written with a leading '='
  Token** marks;   // K_INIT: the position after each element (its errors name it)
  Token* tok;      // the node's own token
  Token* at;       // the position the node's own errors name
  Token* truth_at; // a condition: the position an error of its truth names
  const Err* err;  // K_ERROR, K_INIT: raised at the end; K_AND, K_OR: the right
                   // operand's error when it is passed over; K_COND: the first
                   // branch's
  const Err* err2; // K_COND: the second branch's error when it is passed over
  Atom name;       // K_MEMBER
  mutable MemberCache members;  // K_MEMBER: the entry found last
};

inline Value eval(Frame* f, const Node* n) { return n->fn(f, n); }

// What running a statement ends with.  R_GOTO: a goto was run (the frame's
// pending label); the body is then searched for the label (seek).
// R_NOT_FOUND: only seek answers it, for a statement without the label.
// R_END: the statement was the closing brace of the block around it (a
// construct whose statement is missing), which ends a loop at once.
enum RunStatus : int {
  R_NEXT = 0, R_BREAK = 1, R_CONTINUE = 2, R_RETURN = 3, R_GOTO = 4, R_END = 5, R_NOT_FOUND = 6
};

// The constructs seek goes into.
enum StmtKind : uint8_t { SK_OTHER, SK_LIST, SK_IF, SK_WHILE, SK_FOR, SK_DO, SK_SWITCH, SK_LABEL };

struct Stmt {
  RunFn fn;
  uint8_t kind;       // StmtKind
  bool has_label;     // a label lies in the statement (seek looks there)
  bool ends;          // it may end with R_END
  bool hands_over;    // return: nothing of the call runs after it, so a
                      // structure a local holds may be handed over whole
  const char* label;  // SK_LABEL: its name; goto: the label it names (may be null)
  uint16_t count;  // block, switch: statements in list
  uint16_t dflt;   // switch: 1 + the place in list after the default label (0: none)
  Node* e;         // the expression, condition or returned value
  Node* init;      // for: the initialization (an expression statement)
  Node* inc;       // for: the increment (an expression statement)
  Stmt* a;         // if: the statement; loops: the body
  Stmt* b;         // if: the else statement
  Stmt* init_s;    // for: the initialization as a statement
  Stmt* inc_s;     // for: the increment as a statement
  Stmt** list;     // block
  Token* at2;      // switch: the body's '}'
  Token* at;       // conditions: the position an error of their truth names;
                   // return: the token after the statement
  // Badly formed code (null when there is none):
  const Err* skip_err;    // what passing over the statement without running
                          // it meets (its blocks stepped over)
  const Err* search_err;  // what a goto's search through it meets (its
                          // blocks entered), when the label is not in it
  const Err* head_err;    // what a search meets in the construct's head
                          // before its statements: the condition (if, while),
                          // the initialization and test (for), the value (switch)
  const Err* err;         // for: the ';' after the initialization; do: the
                          // missing "while"; st_error: what it raises
  const Err* err2;        // for: the ';' after the test; do: what passing over
                          // the condition meets
  // Profiling (engine/profile.h):
  Token* first;  // the statement's first token, which names its line
  RunFn real;    // a profiled statement: the form it runs
  void* prof;    // a profiled statement: the record of its line
};

inline int run(Frame* f, const Stmt* s) { return s->fn(f, s); }

// ---- what the compiler takes from the runner -------------------------------------

// Compiled trees live to the end of the run.
void* tree_alloc(size_t size);
template <typename T>
T* make() {
  return static_cast<T*>(tree_alloc(sizeof(T)));
}

// Leaves.
Value ev_local(Frame* f, const Node* n);
Value ev_param(Frame* f, const Node* n);
Value ev_global(Frame* f, const Node* n);
Value ev_literal(Frame* f, const Node* n);
Value ev_number(Frame* f, const Node* n);
// Operators and operands.
Value ev_assign(Frame* f, const Node* n);
Value ev_prefix(Frame* f, const Node* n);
Value ev_postfix(Frame* f, const Node* n);
Value ev_index(Frame* f, const Node* n);
Value ev_member(Frame* f, const Node* n);
Value ev_call(Frame* f, const Node* n);
Value ev_init(Frame* f, const Node* n);
Value ev_and(Frame* f, const Node* n);
Value ev_or(Frame* f, const Node* n);
Value ev_cond(Frame* f, const Node* n);
Value ev_comma(Frame* f, const Node* n);
Value ev_error(Frame* f, const Node* n);
Value ev_bind(Frame* f, const Node* n);
Value ev_chain(Frame* f, const Node* n);
Value ev_guarded(Frame* f, const Node* n);
// The checked forms of the operators that pass over an operand.
Value ev_and_checked(Frame* f, const Node* n);
Value ev_or_checked(Frame* f, const Node* n);
Value ev_cond_checked(Frame* f, const Node* n);

// Chooses the form of a binary operator node (a and b set; op its code)
// or of an assignment.
void form_binary(Node* n);
// Marks n as a node whose value only is used, choosing forms that read it.
void form_rvalue(Node* n);
// Chooses the forms for an expression whose value is not used.
void form_void(Node* n);
// Makes an element or member node over a leaf or another such node, with
// an index that changes nothing, find what it designates in place.
void form_place(Node* n);
// Makes n a condition whose truth's errors name `at`.
void form_condition(Node* n, Token* at);
// The plain operator a compound assignment applies (0 for other codes).
uint16_t compound_base(uint16_t op);

// Statements.
int st_empty(Frame* f, const Stmt* s);
int st_end(Frame* f, const Stmt* s);
int st_expr(Frame* f, const Stmt* s);
int st_block(Frame* f, const Stmt* s);
int st_break(Frame* f, const Stmt* s);
int st_continue(Frame* f, const Stmt* s);
int st_case(Frame* f, const Stmt* s);
int st_default(Frame* f, const Stmt* s);
int st_label(Frame* f, const Stmt* s);
int st_goto(Frame* f, const Stmt* s);
int st_return(Frame* f, const Stmt* s);
int st_error(Frame* f, const Stmt* s);
int st_if(Frame* f, const Stmt* s);
int st_while(Frame* f, const Stmt* s);
int st_do(Frame* f, const Stmt* s);
int st_for(Frame* f, const Stmt* s);
int st_switch(Frame* f, const Stmt* s);

// Chooses the forms of a finished statement record: a block (list, count),
// if, while, do, for, switch or return, from what it holds.
void form_statement(Stmt* s);

// True when s runs its statement a in place rather than through a's form
// (an if without else whose statement is a break or a return of a
// variable): a taken branch is then told by s ending with R_BREAK or
// R_RETURN.
bool runs_branch_in_place(const Stmt* s);

// The body of a compiled function.
const Stmt* body_of(const ScriptFunction* fn);

}  // namespace engine
