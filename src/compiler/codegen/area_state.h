// The state each area of the code generator keeps, per unit and per module. Each area owns the
// definition of its two records in its own header; the code generator holds them.
#pragma once

#include "compiler/definition/definition_state.h"
#include "compiler/expression/expression_state.h"
#include "compiler/statement/statement_state.h"
