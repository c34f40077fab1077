// GMP integers for the constant module's super-linear arithmetic (internal to the module).
#pragma once

#include <gmp.h>

#include "constant/big_int.h"

namespace tulo::constant {

// An owned mpz_t.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  explicit Mpz(const Digits& magnitude);
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;

  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

  // The magnitude of the value in base-2^15 digits (normalised).
  Digits magnitude() const;

 private:
  mpz_t value_;
};

}  // namespace tulo::constant
