// Constant values and folding: the whole module in one include.
//   constant_value.h  the constant model, its two equalities and NaN identities
//   big_int.h         base-2^15 integers (the marshal form) with GMP for long operands
//   arithmetic.h      integer, float and complex arithmetic with CPython's folding limits
//   folding.h         expression folding, truth of conditions, sequence folds, tree queries
//   constant_table.h  a unit's constants; constant_pool.h the passes' interface to them
//   percent_format.h  the '%'-format rewrite analysis
//   constant_visitor.h  first-constant prediction
#pragma once

#include "compiler/constant/arithmetic.h"
#include "compiler/constant/big_int.h"
#include "compiler/constant/constant_pool.h"
#include "compiler/constant/constant_table.h"
#include "compiler/constant/constant_value.h"
#include "compiler/constant/constant_visitor.h"
#include "compiler/constant/folding.h"
#include "compiler/constant/percent_format.h"
