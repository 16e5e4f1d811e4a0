/*
 * Implements decimal numbers stored as a sign, a 128-bit coefficient and a power-of-ten exponent,
 * with infinities and NaN as separate kinds. Text is split by parse_decimal_text into sign, digits
 * and exponent, and from_text then applies the limits on size. Addition and multiplication build a
 * 256-bit magnitude and pass it once through round_to_precision, which cuts it to PRECISION
 * digits, half to even. Trailing zeros are part of the representation: 1.20 and 1.2 compare equal
 * but print differently. NaN operands make addition, multiplication and comparison throw instead
 * of spreading through a calculation.
 */
#include "zeledge/decimal.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace zeledge {
namespace {

using u128 = unsigned __int128;
using Kind = DecimalText::Kind;

// Twice this value is 8·10^18, below the int64 limit of about 9.22·10^18, so the sum or difference
// of two exponents within the bound cannot overflow.
constexpr std::int64_t EXPONENT_SATURATION = 4'000'000'000'000'000'000LL;
// Applies to exponents read from text; computed results may go beyond it.
constexpr std::int64_t MAX_PARSED_EXPONENT = 999'999'999;
// The largest power of ten that fits in 64 bits, which is why scaling and digit dropping go in
// steps of at most 19 digits.
constexpr std::uint64_t TEN19 = 10'000'000'000'000'000'000ULL;

// 10^38 is the last power of ten below 2^128, about 3.4·10^38; one more entry would wrap.
constexpr std::array<u128, 39> make_powers() {
  std::array<u128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) {
    p[i] = p[i - 1] * 10;
  }
  return p;
}
constexpr std::array<u128, 39> POW10 = make_powers();  // 10^0 .. 10^38

// Zero counts as one digit. The test n < 39 comes first, so the table is not read past its end for
// a 39-digit value.
int digits_of(u128 v) {
  int n = 1;
  while (n < 39 && v >= POW10[static_cast<std::size_t>(n)]) {
    ++n;
  }
  return n;
}

// Unsigned 256-bit intermediate, little-endian 64-bit limbs: wide enough for
// the exact product of two 38-digit coefficients.
struct U256 {
  std::array<std::uint64_t, 4> w{};

  static U256 from(u128 v) {
    U256 r;
    r.w[0] = static_cast<std::uint64_t>(v);
    r.w[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool fits128() const { return w[2] == 0 && w[3] == 0; }
  u128 low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  bool is_zero() const { return w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0; }

  // Divides in place by d (< 2^64) and returns the remainder.
  std::uint64_t divmod(std::uint64_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      // rem is below d and so below 2^64, which means cur fits in 128 bits and its quotient in a
      // single limb.
      u128 cur = (rem << 64) | w[static_cast<std::size_t>(i)];
      w[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  // Multiplies in place by m (< 2^64); the caller keeps the result in range.
  void mul_small(std::uint64_t m) {
    u128 carry = 0;
    for (auto& limb : w) {
      // Cannot overflow: (2^64 - 1)^2 plus a carry below 2^64 stays under 2^128.
      u128 cur = static_cast<u128>(limb) * m + carry;
      limb = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    // An assert disappears when NDEBUG is defined, so the real guarantee is the callers' limit on
    // the size of the operands.
    assert(carry == 0);
  }
  void add(const U256& o) {
    u128 carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      u128 cur = static_cast<u128>(w[i]) + o.w[i] + carry;
      w[i] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    assert(carry == 0);
  }
  // this -= o, with this >= o.
  void sub(const U256& o) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t a = w[i], b = o.w[i];
      std::uint64_t d = a - b - borrow;
      // A borrow also arises when the limbs are equal and one came in from below, since a - b - 1
      // then wraps.
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      w[i] = d;
    }
    assert(borrow == 0);
  }
  int compare(const U256& o) const {
    for (int i = 3; i >= 0; --i) {
      auto a = w[static_cast<std::size_t>(i)], b = o.w[static_cast<std::size_t>(i)];
      if (a != b) {
        return a < b ? -1 : 1;
      }
    }
    return 0;
  }
  void mul_pow10(int n) {
    while (n > 0) {
      int step = std::min(n, 19);
      mul_small(static_cast<std::uint64_t>(POW10[static_cast<std::size_t>(step)]));
      n -= step;
    }
  }
  // A value that needs more than 128 bits has at least 39 digits, so each division by 10^19
  // removes exactly 19 of them. For 10^40, one division leaves 10^21 with 22 digits, and 19 + 22 =
  // 41. The work is done on a copy.
  int digits() const {
    U256 t = *this;
    int n = 0;
    while (!t.fits128()) {
      t.divmod(TEN19);
      n += 19;
    }
    return n + digits_of(t.low128());
  }
};

// Multiplies by 64-bit halves: p00 lands at bit 0, the two cross products at bit 64 and p11 at bit
// 128. Each partial product fits in 128 bits.
U256 mul_wide(u128 a, u128 b) {
  std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  u128 p00 = static_cast<u128>(a0) * b0, p01 = static_cast<u128>(a0) * b1;
  u128 p10 = static_cast<u128>(a1) * b0, p11 = static_cast<u128>(a1) * b1;
  U256 r = U256::from(p00);
  U256 mid;
  // p01 + p10 may carry into bit 128 of the middle sum.
  u128 mid_sum = p01 + p10;
  // An unsigned sum smaller than one of its addends has wrapped, losing 2^128. As the middle sum
  // sits 64 bits up, the lost bit belongs at bit 192, in the top limb.
  bool mid_carry = mid_sum < p01;
  mid.w[1] = static_cast<std::uint64_t>(mid_sum);
  mid.w[2] = static_cast<std::uint64_t>(mid_sum >> 64);
  mid.w[3] = mid_carry ? 1 : 0;
  r.add(mid);
  U256 high;
  high.w[2] = static_cast<std::uint64_t>(p11);
  high.w[3] = static_cast<std::uint64_t>(p11 >> 64);
  r.add(high);
  return r;
}

// Rounds an exact magnitude x × 10^exp to `precision` digits, half to even.
// A set `sticky` says that a nonzero amount below the last digit of x was
// already dropped (it breaks ties upwards).
void round_to_precision(U256 x, std::int64_t exp, int precision, bool sticky, u128& coeff, std::int64_t& out_exp) {
  // With precision 3, 12345 has two surplus digits: the 5 goes first and sets sticky, then the 4
  // is the deciding digit, giving 123 with the exponent raised by 2.
  int n = x.digits();
  int drop = n - precision;
  // A short value is returned unpadded with its exponent unchanged. Zero, counted as one digit,
  // leaves here too.
  if (drop <= 0) {
    coeff = x.low128();
    out_exp = exp;
    assert(!sticky);  // callers only pass sticky with surplus digits
    return;
  }
  // The surplus digits are dropped in bulk except for the highest one, which is kept apart to
  // decide the rounding. The others matter only as zero or nonzero.
  int rest = drop - 1;
  while (rest > 0) {
    int step = std::min(rest, 19);
    if (x.divmod(static_cast<std::uint64_t>(POW10[static_cast<std::size_t>(step)])) != 0) {
      sticky = true;
    }
    rest -= step;
  }
  auto rd = x.divmod(10);
  u128 q = x.low128();
  // On an exact tie the even neighbour wins: at three digits 1225 becomes 122 and 1235 becomes
  // 124. With sticky set the value lies above the tie and goes up regardless.
  if (rd > 5 || (rd == 5 && (sticky || (q & 1) != 0))) {
    ++q;
  }
  exp += drop;
  // Rounding up can add a digit. At three digits 9996 becomes 1000, which is stored as 100 with
  // the exponent one higher.
  if (q == POW10[static_cast<std::size_t>(precision)]) {
    q /= 10;
    ++exp;
  }
  coeff = q;
  out_exp = exp;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Overflow needs two operands of the same sign, so the sign of a tells the direction.
    return a > 0 ? EXPONENT_SATURATION : -EXPONENT_SATURATION;
  }
  return std::clamp(r, -EXPONENT_SATURATION, EXPONENT_SATURATION);
}

// Only a is folded to lower case, and only for ASCII letters, so b must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != b[i]) {
      return false;
    }
  }
  return true;
}

// True for an empty string, which is how a NaN without a payload is accepted.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Writes the digits backwards from the end of the buffer, which has room for the 39 digits of the
// largest 128-bit value. Zero is handled apart because the loop would produce no digit for it.
std::string coefficient_to_string(Decimal::Coefficient value) {
  if (value == 0) {
    return "0";
  }
  char buf[40];
  int i = 40;
  while (value != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(buf + i, buf + 40);
}

// Returns nothing for malformed text, including surrounding spaces, and leaves the size limits to
// from_text. "-012.50e3" yields negative, digits "1250" and exponent 3 - 2 = 1.
std::optional<DecimalText> parse_decimal_text(std::string_view text) {
  DecimalText out;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ieq(s, "inf") || ieq(s, "infinity")) {
    out.kind = Kind::INFINITE;
    return out;
  }
  // NaN may carry a diagnostic payload of digits.
  for (auto [prefix, kind] : {std::pair{std::string_view("snan"), Kind::SIGNALING_NAN},
                              std::pair{std::string_view("nan"), Kind::QUIET_NAN}}) {
    // The payload is checked but not kept. Text such as "nanx" falls through to the number parser,
    // which finds no digits and refuses it.
    if (s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix) && all_digits(s.substr(prefix.size()))) {
      out.kind = kind;
      return out;
    }
  }
  std::size_t i = 0;
  std::string digits;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    digits += s[i++];
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      ++frac_digits;
    }
  }
  // One digit on either side of the point is enough, so "1." and ".5" pass while "." does not.
  if (int_digits + frac_digits == 0) {
    return std::nullopt;
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    // Refuses "1e" and "1e+". For "1e+x" the leftover text is caught by the test after this block.
    if (i == s.size()) {
      return std::nullopt;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The bound is tested before multiplying, so exp * 10 + 9 stays below the saturation value.
      // A very long exponent sticks there instead of overflowing.
      exp = exp < EXPONENT_SATURATION / 10 ? exp * 10 + (s[i] - '0') : EXPONENT_SATURATION;
      ++i;
    }
    exp = std::min(exp, EXPONENT_SATURATION);
    if (exp_negative) {
      exp = -exp;
    }
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  // Leading zeros are removed so that they do not count towards the digit limit. Trailing zeros
  // stay, and "0.00" becomes digit "0" with exponent -2.
  std::size_t nz = digits.find_first_not_of('0');
  out.digits = nz == std::string::npos ? "0" : digits.substr(nz);
  out.exponent = saturating_add(exp, -static_cast<std::int64_t>(frac_digits));
  return out;
}

Decimal Decimal::from_integer(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Widened to 128 bits before negating, because the lowest int64 has no positive counterpart in
  // 64 bits.
  d.coefficient_ = value < 0 ? static_cast<u128>(-(static_cast<__int128>(value))) : static_cast<u128>(value);
  return d;
}

// The digits must already be plain '0' to '9', as the parser delivers them; the conversion loop
// does not check. Infinity and NaN return with their sign before the limits apply.
Decimal Decimal::from_text(const DecimalText& text) {
  Decimal d;
  d.kind_ = text.kind;
  d.negative_ = text.negative;
  if (text.kind != Kind::FINITE) {
    return d;
  }
  if (text.digits.size() > static_cast<std::size_t>(MAX_EXACT_DIGITS)) {
    throw InvalidOperationError("decimal has more than " + std::to_string(MAX_EXACT_DIGITS) +
                                " significant digits and cannot be held exactly");
  }
  // The fraction digits have already been subtracted, so "1.5e-999999999" has exponent -1000000000
  // and is refused.
  if (text.exponent > MAX_PARSED_EXPONENT || text.exponent < -MAX_PARSED_EXPONENT) {
    throw InvalidOperationError("decimal exponent out of range");
  }
  for (char c : text.digits) {
    d.coefficient_ = d.coefficient_ * 10 + static_cast<u128>(c - '0');
  }
  d.exponent_ = text.exponent;
  return d;
}

// Bad syntax gives InvalidValueError, while well-formed text beyond the limits gives
// InvalidOperationError from from_text.
Decimal Decimal::parse(std::string_view text) {
  auto parts = parse_decimal_text(text);
  if (!parts) {
    throw InvalidValueError("not a decimal number: " + std::string(text));
  }
  return from_text(*parts);
}

Decimal Decimal::infinity(bool negative) {
  Decimal d;
  d.kind_ = Kind::INFINITE;
  d.negative_ = negative;
  return d;
}

Decimal Decimal::nan() {
  Decimal d;
  d.kind_ = Kind::QUIET_NAN;
  return d;
}

// Flips the sign of zero and NaN as well, so negating 0 gives -0.
Decimal Decimal::operator-() const {
  Decimal d = *this;
  d.negative_ = !negative_;
  return d;
}

Decimal Decimal::operator-(const Decimal& other) const {
  // Inherits the rules of addition: 0 - 0 is 0 + (-0), whose signs disagree, so the result is
  // positive zero.
  return *this + (-other);
}

Decimal Decimal::operator+(const Decimal& other) const {
  if (is_nan() || other.is_nan()) {
    throw InvalidOperationError("decimal arithmetic on NaN");
  }
  if (is_infinite() || other.is_infinite()) {
    if (is_infinite() && other.is_infinite() && negative_ != other.negative_) {
      throw InvalidOperationError("infinity minus infinity");
    }
    return is_infinite() ? *this : other;
  }
  // a is the operand with the larger exponent; the result takes the smaller.
  const Decimal& a = exponent_ >= other.exponent_ ? *this : other;
  const Decimal& b = exponent_ >= other.exponent_ ? other : *this;
  Decimal r;
  std::int64_t diff = a.exponent_ - b.exponent_;
  if (a.coefficient_ == 0 && b.coefficient_ == 0) {
    r.exponent_ = b.exponent_;
    // Zero keeps a negative sign only when both signs agree on it.
    r.negative_ = a.negative_ && b.negative_;
    return r;
  }
  U256 ma, mb = U256::from(b.coefficient_);
  std::int64_t exp = b.exponent_;
  int da = digits_of(a.coefficient_);
  // A zero needs no scaling, which avoids multiplying by a power that may be far too large.
  if (a.coefficient_ == 0) {
    ma = U256::from(0);
  } else if (diff + da <= 76) {
    // At most 76 digits come out of this scaling. Since 2^256 is about 1.16·10^77, there is still
    // room to add b.
    ma = U256::from(a.coefficient_);
    ma.mul_pow10(static_cast<int>(diff));
  } else {
    // b lies entirely below a's rounding position: carry a with a few guard
    // digits and let b act only as a nonzero remainder beneath them.
    int shift = std::max(0, PRECISION + 3 - da);
    ma = U256::from(a.coefficient_);
    ma.mul_pow10(shift + 1);
    exp = a.exponent_ - shift - 1;
    // A zero b must not act as a remainder, or it would push an exact tie off the middle.
    mb = U256::from(b.coefficient_ == 0 ? 0 : 1);
  }
  if (a.negative_ == b.negative_) {
    ma.add(mb);
    r.negative_ = a.negative_;
  } else {
    // The wide integer is unsigned, so the smaller magnitude is taken from the larger and the
    // result gets the larger one's sign.
    int c = ma.compare(mb);
    if (c >= 0) {
      ma.sub(mb);
      r.negative_ = a.negative_;
    } else {
      mb.sub(ma);
      ma = mb;
      r.negative_ = b.negative_;
    }
    // Exact cancellation gives positive zero, whichever operand was negative.
    if (ma.is_zero()) {
      r.negative_ = false;
    }
  }
  round_to_precision(ma, exp, PRECISION, false, r.coefficient_, r.exponent_);
  return r;
}

Decimal Decimal::operator*(const Decimal& other) const {
  if (is_nan() || other.is_nan()) {
    throw InvalidOperationError("decimal arithmetic on NaN");
  }
  bool negative = negative_ != other.negative_;
  if (is_infinite() || other.is_infinite()) {
    if (is_zero() || other.is_zero()) {
      throw InvalidOperationError("zero times infinity");
    }
    return infinity(negative);
  }
  Decimal r;
  r.negative_ = negative;
  // The product is held exactly and rounded once. Trailing zeros survive: 1.10 × 2.0 is 110 × 20
  // at exponent -3, that is 2.200.
  round_to_precision(mul_wide(coefficient_, other.coefficient_), saturating_add(exponent_, other.exponent_), PRECISION,
                     false, r.coefficient_, r.exponent_);
  return r;
}

// Orders by value, not by representation: 1.0 equals 1.00, and -0 equals 0. Signs settle most of
// the special cases before magnitudes are looked at.
int Decimal::compare(const Decimal& a, const Decimal& b) {
  if (a.is_nan() || b.is_nan()) {
    throw InvalidOperationError("comparison with NaN");
  }
  auto sign_of = [](const Decimal& d) { return d.is_zero() ? 0 : (d.negative_ ? -1 : 1); };
  int sa = sign_of(a), sb = sign_of(b);
  if (sa != sb) {
    return sa < sb ? -1 : 1;
  }
  if (sa == 0) {
    return 0;
  }
  int magnitude;
  if (a.is_infinite() || b.is_infinite()) {
    // The signs are known to be equal here, so two infinities are the same value.
    magnitude = a.is_infinite() == b.is_infinite() ? 0 : (a.is_infinite() ? 1 : -1);
  } else {
    int da = digits_of(a.coefficient_), db = digits_of(b.coefficient_);
    // The sum of exponent and digit count places the leading digit. 1.23 and 9 both give 1, so the
    // coefficients are padded to 123 and 900 and compared directly.
    std::int64_t adj_a = a.exponent_ + da, adj_b = b.exponent_ + db;
    if (adj_a != adj_b) {
      magnitude = adj_a < adj_b ? -1 : 1;
    } else {
      // Same leading position: pad the shorter coefficient (both stay <= 38 digits).
      u128 ca = a.coefficient_ * POW10[static_cast<std::size_t>(std::max(da, db) - da)];
      u128 cb = b.coefficient_ * POW10[static_cast<std::size_t>(std::max(da, db) - db)];
      magnitude = ca == cb ? 0 : (ca < cb ? -1 : 1);
    }
  }
  // Between two negative numbers the larger magnitude is the smaller value.
  return sa > 0 ? magnitude : -magnitude;
}

// Gives the result exactly the exponent exp, padding with zeros or rounding half to even. To
// exponent -2, 2.345 becomes 2.34 and 2.355 becomes 2.36.
Decimal Decimal::quantize(std::int64_t exp) const {
  if (!is_finite()) {
    throw InvalidOperationError("cannot quantize a non-finite decimal");
  }
  Decimal r;
  r.negative_ = negative_;
  r.exponent_ = exp;
  if (exponent_ >= exp) {
    std::int64_t diff = exponent_ - exp;
    if (coefficient_ == 0) {
      return r;
    }
    // Besides limiting the result, this keeps diff small enough to index the power table. Zero has
    // returned already, since it can take any exponent.
    if (digits_of(coefficient_) + diff > PRECISION) {
      throw InvalidOperationError("quantize result has more than 28 digits");
    }
    r.coefficient_ = coefficient_ * POW10[static_cast<std::size_t>(diff)];
    return r;
  }
  std::int64_t drop = exp - exponent_;
  u128 q;
  bool sticky;
  unsigned rd;
  // The coefficient has at most 39 digits, so with 40 or more to drop the deciding digit is 0 and
  // the result is zero. The test also keeps drop small enough for the cast to int below.
  if (drop > 39) {
    q = 0;
    rd = 0;
    sticky = coefficient_ != 0;
  } else {
    U256 x = U256::from(coefficient_);
    sticky = false;
    int rest = static_cast<int>(drop) - 1;
    while (rest > 0) {
      int step = std::min(rest, 19);
      if (x.divmod(static_cast<std::uint64_t>(POW10[static_cast<std::size_t>(step)])) != 0) {
        sticky = true;
      }
      rest -= step;
    }
    rd = static_cast<unsigned>(x.divmod(10));
    q = x.low128();
  }
  if (rd > 5 || (rd == 5 && (sticky || (q & 1) != 0))) {
    ++q;
  }
  // Tested after rounding, which can add a digit, as when 99.96 becomes 100.0. The exponent is
  // fixed by the caller, so the extra digit cannot be moved into it.
  if (digits_of(q) > PRECISION) {
    throw InvalidOperationError("quantize result has more than 28 digits");
  }
  r.coefficient_ = q;
  return r;
}

// Shifts the exponent and leaves the coefficient unrounded: 1.23 with n = 2 becomes 123. Infinity
// and NaN come back unchanged.
Decimal Decimal::scaleb(std::int64_t n) const {
  Decimal r = *this;
  if (is_finite()) {
    r.exponent_ = saturating_add(exponent_, n);
  }
  return r;
}

bool Decimal::is_integral() const {
  if (!is_finite()) {
    return false;
  }
  if (exponent_ >= 0 || coefficient_ == 0) {
    return true;
  }
  // A nonzero 128-bit coefficient is smaller than 10^39 and cannot be a multiple of it, and the
  // table has no such entry.
  if (exponent_ < -38) {
    return false;
  }
  return coefficient_ % POW10[static_cast<std::size_t>(-exponent_)] == 0;
}

std::string Decimal::to_string() const {
  std::string sign = negative_ ? "-" : "";
  switch (kind_) {
    case Kind::INFINITE:
      return sign + "Infinity";
    case Kind::QUIET_NAN:
      return sign + "NaN";
    case Kind::SIGNALING_NAN:
      return sign + "sNaN";
    case Kind::FINITE:
      break;
  }
  std::string digits = coefficient_to_string(coefficient_);
  auto len = static_cast<std::int64_t>(digits.size());
  std::int64_t leftdigits = exponent_ + len;
  // Plain notation is used if the exponent is not positive and the number is not too small;
  // otherwise one digit goes before the point. 1E-6 has leftdigits -5 and prints 0.000001, 1E-7
  // has -6 and keeps its exponent, and 123E+3 prints as 1.23E+5.
  std::int64_t dotplace = (exponent_ <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string intpart, fracpart;
  if (dotplace <= 0) {
    intpart = "0";
    fracpart = "." + std::string(static_cast<std::size_t>(-dotplace), '0') + digits;
  } else if (dotplace >= len) {
    intpart = digits + std::string(static_cast<std::size_t>(dotplace - len), '0');
  } else {
    intpart = digits.substr(0, static_cast<std::size_t>(dotplace));
    fracpart = "." + digits.substr(static_cast<std::size_t>(dotplace));
  }
  std::string exp;
  if (leftdigits != dotplace) {
    std::int64_t e = leftdigits - dotplace;
    exp = std::string("E") + (e >= 0 ? "+" : "") + std::to_string(e);
  }
  return sign + intpart + fracpart + exp;
}

// Writes finite values without an exponent, so the length grows with it: 12E+3 gives 12000, 5E-3
// gives 0.005 and 12345E-2 gives 123.45.
std::string Decimal::to_plain_string() const {
  if (!is_finite()) {
    return to_string();
  }
  std::string sign = negative_ ? "-" : "";
  // Without this case 0E+3 would print as 0000. A zero with a negative exponent keeps its places,
  // as in 0.00.
  if (coefficient_ == 0 && exponent_ > 0) {
    return sign + "0";
  }
  std::string digits = coefficient_to_string(coefficient_);
  auto len = static_cast<std::int64_t>(digits.size());
  std::int64_t dotplace = exponent_ + len;
  if (dotplace <= 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-dotplace), '0') + digits;
  }
  if (dotplace >= len) {
    return sign + digits + std::string(static_cast<std::size_t>(dotplace - len), '0');
  }
  return sign + digits.substr(0, static_cast<std::size_t>(dotplace)) + "." +
         digits.substr(static_cast<std::size_t>(dotplace));
}

}  // namespace zeledge
