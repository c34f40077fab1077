/*
 * Implements integer arithmetic on vectors of 15-bit digits, with the sign kept apart in BigInt.
 * The magnitude functions ignore signs; add_signed and the BigInt factories put them back. Most
 * results pass through trim_digits, because comparison by length, the test for zero and equality
 * all rely on there being no zero digit on top. Long multiplications, divisions by more than one
 * digit and long decimal conversions go through Mpz, which repacks digits into 64-bit words for
 * GMP and back.
 */
#include "constant/big_int.h"

#include <algorithm>
#include <bit>
#include <string>

#include "common/invariant.h"
#include "constant/mpz.h"

namespace tulo::constant {

namespace {

// Below this many digits in the shorter operand, schoolbook multiplication is linear enough.
constexpr size_t kSchoolbookDigits = 32;

// Packs 15-bit digits into 64-bit words, least significant first.
std::vector<uint64_t> pack_words(const Digits& digits) {
  std::vector<uint64_t> words;
  words.reserve(digits.size() * kDigitBits / 64 + 1);
  uint64_t word = 0;
  unsigned filled = 0;
  for (uint16_t digit : digits) {
    word |= static_cast<uint64_t>(digit) << filled;
    filled += kDigitBits;
    // A digit can straddle two words. After four digits 60 bits are filled, so the fifth puts its
    // low 4 bits on top of this word; filled becomes 75, then 11, and the digit shifted right by 4
    // starts the next word.
    if (filled >= 64) {
      words.push_back(word);
      filled -= 64;
      word = filled == 0 ? 0 : static_cast<uint64_t>(digit) >> (kDigitBits - filled);
    }
  }
  if (filled > 0) words.push_back(word);
  return words;
}

// Unpacks 64-bit words (least significant first) into normalised 15-bit digits.
Digits unpack_words(const uint64_t* words, size_t count) {
  Digits digits;
  digits.reserve(count * 64 / kDigitBits + 1);
  uint64_t pending = 0;  // bits not yet emitted, low bits first
  unsigned available = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t word = words[i];
    // Combine what is left over with the new word, 15 bits at a time.
    unsigned taken = 0;  // bits of `word` consumed
    // Fewer than 15 bits are ever left over. The first word gives four digits and leaves 4 bits,
    // so the next word supplies the 11 low bits that complete the digit.
    if (available > 0) {
      unsigned need = kDigitBits - available;
      uint64_t digit = pending | ((word & ((uint64_t{1} << need) - 1)) << available);
      digits.push_back(static_cast<uint16_t>(digit));
      taken = need;
    }
    while (64 - taken >= kDigitBits) {
      digits.push_back(static_cast<uint16_t>((word >> taken) & kDigitMask));
      taken += kDigitBits;
    }
    available = 64 - taken;
    // With nothing left over, taken is 64, and shifting a 64-bit word by 64 is undefined, hence
    // the separate zero.
    pending = available == 0 ? 0 : word >> taken;
  }
  if (available > 0) digits.push_back(static_cast<uint16_t>(pending));
  trim_digits(digits);
  return digits;
}

int radix_digit_value(char c, unsigned radix) {
  unsigned value;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (radix == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
    // Setting bit 0x20 maps an ASCII capital to its small letter, so both cases share one
    // subtraction.
    value = static_cast<unsigned>((c | 0x20) - 'a') + 10;
  } else {
    return -1;
  }
  return value < radix ? static_cast<int>(value) : -1;
}

// Multiply-add in place: digits = digits * radix + carry.
void multiply_add_small(Digits& digits, uint32_t factor, uint32_t carry) {
  // A 32-bit product is wide enough for the factor 10 used here: 32767 * 10 plus the carry stays
  // far below 2^32.
  for (auto& digit : digits) {
    uint32_t t = digit * factor + carry;
    digit = static_cast<uint16_t>(t & kDigitMask);
    carry = t >> kDigitBits;
  }
  // On an empty vector the loop above does nothing and the carry becomes the value, which is how
  // the first nonzero decimal character creates a digit. A zero carry leaves it empty.
  while (carry != 0) {
    digits.push_back(static_cast<uint16_t>(carry & kDigitMask));
    carry >>= kDigitBits;
  }
}

}  // namespace

Mpz::Mpz(const Digits& magnitude) {
  // Initialised before the early return, so that an empty magnitude still yields a valid GMP zero.
  mpz_init(value_);
  if (magnitude.empty()) return;
  std::vector<uint64_t> words = pack_words(magnitude);
  // The order argument -1 means least significant word first, matching pack_words; the words are
  // in native byte order with no unused bits. The sign is not carried over.
  mpz_import(value_, words.size(), -1, sizeof(uint64_t), 0, 0, words.data());
}

Digits Mpz::magnitude() const {
  size_t count = 0;
  size_t word_count = (mpz_sizeinbase(value_, 2) + 63) / 64;
  std::vector<uint64_t> words(word_count + 1);
  // GMP exports no words for zero and sets count to 0, so zero comes back as an empty vector. Only
  // count words are unpacked, not the whole buffer.
  mpz_export(words.data(), &count, -1, sizeof(uint64_t), 0, 0, value_);
  return unpack_words(words.data(), count);
}

void trim_digits(Digits& digits) {
  while (!digits.empty() && digits.back() == 0) digits.pop_back();
}

uint64_t magnitude_bit_length(const Digits& digits) {
  size_t n = digits.size();
  while (n > 0 && digits[n - 1] == 0) --n;
  if (n == 0) return 0;
  // Digits {0, 1} stand for 32768: 15 * 1 plus a width of 1 gives 16 bits.
  return kDigitBits * (n - 1) + static_cast<uint64_t>(std::bit_width(digits[n - 1]));
}

int compare_magnitudes(const Digits& a, const Digits& b) {
  // Length decides only because both sides are normalised; a zero digit on top would make a small
  // number look larger.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

BigInt BigInt::from_u64(uint64_t value) {
  BigInt result;
  while (value != 0) {
    result.digits.push_back(static_cast<uint16_t>(value & kDigitMask));
    value >>= kDigitBits;
  }
  return result;
}

BigInt BigInt::from_i64(int64_t value) {
  // Negating in unsigned arithmetic keeps the smallest int64_t valid: its magnitude 2^63 does not
  // fit the signed type.
  uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  BigInt result = from_u64(magnitude);
  result.negative = value < 0;
  return result;
}

BigInt BigInt::from_digits(Digits digits, bool negative) {
  BigInt result;
  result.digits = std::move(digits);
  result.normalise();
  // The sign is set after trimming, so digits {0, 0} with a negative sign become plain zero.
  // Equality compares the flag too, so a negative zero would differ from zero.
  result.negative = negative && !result.digits.empty();
  return result;
}

void BigInt::normalise() {
  trim_digits(digits);
  if (digits.empty()) negative = false;
}

uint64_t BigInt::bit_length() const { return magnitude_bit_length(digits); }

std::optional<uint64_t> BigInt::magnitude_u64() const {
  // Once the length is known to fit, the shifts below cannot push a 1 bit out of the word.
  if (bit_length() > 64) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = digits.size(); i-- > 0;) value = (value << kDigitBits) | digits[i];
  return value;
}

Digits add_magnitudes(const Digits& a, const Digits& b) {
  const Digits& longer = a.size() >= b.size() ? a : b;
  const Digits& shorter = a.size() >= b.size() ? b : a;
  Digits sum;
  sum.reserve(longer.size() + 1);
  uint32_t carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    // The largest step is 32767 + 32767 + 1 = 65535, so the carry passed on is at most 1.
    carry += longer[i] + (i < shorter.size() ? shorter[i] : 0u);
    sum.push_back(static_cast<uint16_t>(carry & kDigitMask));
    carry >>= kDigitBits;
  }
  if (carry != 0) sum.push_back(static_cast<uint16_t>(carry));
  trim_digits(sum);
  return sum;
}

Digits subtract_magnitudes(const Digits& a, const Digits& b) {
  TULO_CHECK(compare_magnitudes(a, b) >= 0, "base-2^15 subtraction digit fits in u16");
  Digits difference;
  difference.reserve(a.size());
  int32_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int32_t t = static_cast<int32_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    // Masking a negative t adds 2^15 to it: 0 - 1 gives -1, stored as 32767 with a borrow of 1. No
    // borrow remains after the top digit because a >= b.
    difference.push_back(static_cast<uint16_t>(t & kDigitMask));
  }
  trim_digits(difference);
  return difference;
}

Digits multiply_magnitudes(const Digits& a, const Digits& b) {
  if (a.empty() || b.empty()) return {};
  // The shorter operand decides, since a long number times a short one costs few passes of the
  // loop below.
  if (std::min(a.size(), b.size()) >= kSchoolbookDigits) {
    Mpz x(a), y(b), product;
    mpz_mul(product.get(), x.get(), y.get());
    return product.magnitude();
  }
  Digits product(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // The largest value is 32767 + 32767 * 32767 + 32767 = 2^30 - 1, so t fits 32 bits and the
      // carry stays below 2^15.
      uint32_t t = product[i + j] + static_cast<uint32_t>(a[i]) * b[j] + carry;
      product[i + j] = static_cast<uint16_t>(t & kDigitMask);
      carry = t >> kDigitBits;
    }
    size_t k = i + b.size();
    while (carry != 0) {
      uint32_t t = product[k] + carry;
      product[k] = static_cast<uint16_t>(t & kDigitMask);
      carry = t >> kDigitBits;
      ++k;
    }
  }
  trim_digits(product);
  return product;
}

Digits shift_magnitude_left(const Digits& a, uint64_t bits) {
  if (a.empty()) return {};
  // A shift by 20 becomes one whole zero digit below and 5 bits within the digits.
  size_t whole = static_cast<size_t>(bits / kDigitBits);
  unsigned part = static_cast<unsigned>(bits % kDigitBits);
  Digits shifted(whole, 0);
  shifted.reserve(whole + a.size() + 1);
  uint32_t carry = 0;
  for (uint16_t digit : a) {
    // The carry is below 2^part and the shifted digit has zeros there, so OR acts as addition.
    uint32_t t = (static_cast<uint32_t>(digit) << part) | carry;
    shifted.push_back(static_cast<uint16_t>(t & kDigitMask));
    carry = t >> kDigitBits;
  }
  if (carry != 0) shifted.push_back(static_cast<uint16_t>(carry));
  trim_digits(shifted);
  return shifted;
}

ShiftedRight shift_magnitude_right(const Digits& a, uint64_t bits) {
  ShiftedRight result;
  uint64_t whole = bits / kDigitBits;
  unsigned part = static_cast<unsigned>(bits % kDigitBits);
  // Everything is shifted out: the result is zero, and any nonzero digit counts as lost.
  if (whole >= a.size()) {
    result.lost_bits = std::any_of(a.begin(), a.end(), [](uint16_t d) { return d != 0; });
    return result;
  }
  for (size_t i = 0; i < whole; ++i) result.lost_bits |= a[i] != 0;
  if (part != 0) result.lost_bits |= (a[whole] & ((1u << part) - 1)) != 0;
  result.digits.reserve(a.size() - whole);
  for (size_t i = whole; i < a.size(); ++i) {
    uint32_t high = i + 1 < a.size() ? a[i + 1] : 0;
    // Each digit takes its missing top bits from the next one. Shifting {5, 1}, which is 32773,
    // right by 1 gives 2 | 16384 = 16386, a zero top digit that is trimmed, and a lost bit.
    uint32_t t = (static_cast<uint32_t>(a[i]) >> part) | ((high << (kDigitBits - part)) & kDigitMask);
    if (part == 0) t = a[i];
    result.digits.push_back(static_cast<uint16_t>(t));
  }
  trim_digits(result.digits);
  return result;
}

BigInt add_signed(const BigInt& a, const BigInt& b) {
  if (a.negative == b.negative) return BigInt::from_digits(add_magnitudes(a.digits, b.digits), a.negative);
  // With different signs the smaller magnitude is subtracted from the larger, which also gives the
  // sign: 3 + (-5) takes 5 - 3 and the sign of b, giving -2. This order also satisfies the check
  // in subtract_magnitudes.
  int order = compare_magnitudes(a.digits, b.digits);
  if (order == 0) return BigInt{};
  if (order > 0) return BigInt::from_digits(subtract_magnitudes(a.digits, b.digits), a.negative);
  return BigInt::from_digits(subtract_magnitudes(b.digits, a.digits), b.negative);
}

MagnitudeDivision divide_magnitudes(const Digits& dividend, const Digits& divisor) {
  // Zero is recognised by having no digits, so the divisor must be normalised.
  TULO_CHECK(!divisor.empty(), "division of magnitudes by zero");
  MagnitudeDivision result;
  if (compare_magnitudes(dividend, divisor) < 0) {
    result.remainder = dividend;
    trim_digits(result.remainder);
    return result;
  }
  if (divisor.size() == 1) {
    // Short division: linear.
    uint32_t d = divisor[0];
    uint32_t rest = 0;
    result.quotient.resize(dividend.size());
    for (size_t i = dividend.size(); i-- > 0;) {
      // The rest is below d, so t stays below 2^30 and t / d below 2^15. For {5, 1} divided by 2,
      // the top digit leaves rest 1, then 32773 / 2 gives 16386 with rest 1.
      uint32_t t = (rest << kDigitBits) | dividend[i];
      result.quotient[i] = static_cast<uint16_t>(t / d);
      rest = t % d;
    }
    trim_digits(result.quotient);
    if (rest != 0) result.remainder.push_back(static_cast<uint16_t>(rest));
    return result;
  }
  Mpz n(dividend), d(divisor), q, r;
  // Truncating division equals floor division here because both operands are nonnegative; signs
  // are left to the caller.
  mpz_tdiv_qr(q.get(), r.get(), n.get(), d.get());
  result.quotient = q.magnitude();
  result.remainder = r.magnitude();
  return result;
}

Digits parse_int_digits(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Underscores go first, so that the prefix test and the length of the decimal text see only
    // the remaining characters.
    if (c != '_') clean.push_back(c);
  }
  unsigned radix = 10;
  std::string_view body = clean;
  if (body.size() >= 2 && body[0] == '0') {
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') radix = 16;
    if (p == 'o') radix = 8;
    if (p == 'b') radix = 2;
    if (radix != 10) body.remove_prefix(2);
  }
  Digits digits;
  if (radix != 10) {
    // Power-of-two radix: pack bits from the least significant character, linear time.
    unsigned bits_per_char = radix == 16 ? 4 : radix == 8 ? 3 : 1;
    uint32_t acc = 0;
    unsigned filled = 0;
    for (size_t i = body.size(); i-- > 0;) {
      int v = radix_digit_value(body[i], radix);
      if (v < 0) continue;
      acc |= static_cast<uint32_t>(v) << filled;
      filled += bits_per_char;
      // For 0xFFFF the fourth character brings filled to 16: the digit 0x7fff is emitted, one bit
      // stays in acc, and the result is {32767, 1}.
      if (filled >= kDigitBits) {
        digits.push_back(static_cast<uint16_t>(acc & kDigitMask));
        acc >>= kDigitBits;
        filled -= kDigitBits;
      }
    }
    if (filled > 0) digits.push_back(static_cast<uint16_t>(acc));
  } else {
    std::string decimal;
    decimal.reserve(body.size());
    for (char c : body) {
      if (radix_digit_value(c, 10) >= 0) decimal.push_back(c);
    }
    // Each step walks all digits, which is quadratic overall but cheap for up to 40 characters;
    // longer texts go to GMP.
    if (decimal.size() <= 40) {
      for (char c : decimal) multiply_add_small(digits, 10, static_cast<uint32_t>(c - '0'));
    } else {
      Mpz value;
      mpz_set_str(value.get(), decimal.c_str(), 10);
      digits = value.magnitude();
    }
  }
  trim_digits(digits);
  // BigInt::from_digits removes this zero digit again; code that uses the vector directly must not
  // take an empty test for a zero test.
  if (digits.empty()) digits.push_back(0);
  return digits;
}

std::string big_int_to_decimal(const BigInt& value) {
  if (value.is_zero()) return "0";
  Mpz m(value.digits);
  // GMP's size for base 10 is exact or one too large, and the extra byte holds the terminator. No
  // room is needed for a sign, since m holds only the magnitude.
  std::string text(mpz_sizeinbase(m.get(), 10) + 1, '\0');
  mpz_get_str(text.data(), 10, m.get());
  // Cuts the text at the terminator, dropping the spare bytes.
  text.resize(std::char_traits<char>::length(text.c_str()));
  if (value.negative) text.insert(text.begin(), '-');
  return text;
}

}  // namespace tulo::constant
