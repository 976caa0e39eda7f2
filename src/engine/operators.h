// operators.h - what every operator does to the values on the stack.
#pragma once

#include "engine/stack.h"

struct Variable;

// Replaces the top entries (right operand, operator[, left operand]) by the
// operator's result, after the operator's checks.
void apply_operator(ValueStack* stack);

// Adds d (+1 or -1) to v by the rules of +=.
void step_value(Variable* v, int d);

// Postfix ++ (d = +1) or -- (d = -1) on the top entry: it is replaced by a
// temporary holding the old value.
void postfix_step(ValueStack* stack, int d);
