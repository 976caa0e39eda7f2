// operators.h - what every operator does to values held as handles.
#pragma once

#include <cstdint>

struct Variable;

// Adds d (+1 or -1) to v by the rules of +=.
void step_value(Variable* v, int d);

namespace engine {

// The operator rules on handles, for evaluators that do not use the value
// stack.  The lvalue flags tell whether each operand may be assigned.

// Binary operator `op` (an assignment, arithmetic, bitwise or comparison
// operator) after its checks: a new temporary holding the result, or null
// for the assignments, which change `l` itself.
Variable* binary_apply(uint16_t op, Variable* l, bool l_lvalue, Variable* r, bool r_lvalue);

// Prefix operator `op` after its checks: a new temporary.
Variable* prefix_apply(uint16_t op, Variable* r, bool r_lvalue);

// Postfix ++ (d = +1) or -- (d = -1) on v: a new temporary holding the old
// value.
Variable* postfix_apply(Variable* v, bool lvalue, int d);

// The plain operator a compound assignment applies (0 for other codes).
uint16_t compound_base(uint16_t op);

}  // namespace engine
