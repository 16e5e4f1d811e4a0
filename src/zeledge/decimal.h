// Exact decimal numbers with a fixed context of 28 significant digits and
// rounding half to even, computed on integers only (no floating point).
// Reading text is exact; sums and products are rounded to the context.
// Values are immutable; everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"

namespace zeledge {

// The pieces of a decimal literal exactly as written, with no digit limit:
// value = (-1)^negative × digits × 10^exponent. Shared by the money reader,
// which has to decide on arbitrarily long ERP texts without rounding them.
struct DecimalText {
  enum class Kind { FINITE, INFINITE, QUIET_NAN, SIGNALING_NAN };
  Kind kind = Kind::FINITE;
  bool negative = false;
  std::string digits;         // coefficient without leading zeros; "0" for zero
  std::int64_t exponent = 0;  // saturates far beyond any useful scale
};

// Reads the usual notation: optional sign, digits with an optional point
// (".5" and "5." included), optional exponent; also Infinity/Inf/NaN/sNaN in
// any case. No blanks. Returns nullopt for text that is no number.
std::optional<DecimalText> parse_decimal_text(std::string_view text);

class Decimal {
 public:
  static constexpr int PRECISION = 28;
  // Coefficients read from text may have up to this many digits.
  static constexpr int MAX_EXACT_DIGITS = 38;

  using Coefficient = unsigned __int128;

  // Zero with exponent 0.
  Decimal() = default;
  static Decimal from_integer(std::int64_t value);
  // Exact; throws InvalidValueError for text that is no number and
  // InvalidOperationError when the coefficient has more than
  // MAX_EXACT_DIGITS digits or the exponent is beyond ±999999999.
  static Decimal parse(std::string_view text);
  static Decimal from_text(const DecimalText& text);
  static Decimal infinity(bool negative = false);
  static Decimal nan();

  bool is_finite() const { return kind_ == DecimalText::Kind::FINITE; }
  bool is_nan() const { return kind_ == DecimalText::Kind::QUIET_NAN || kind_ == DecimalText::Kind::SIGNALING_NAN; }
  bool is_infinite() const { return kind_ == DecimalText::Kind::INFINITE; }
  bool is_negative() const { return negative_; }
  bool is_zero() const { return is_finite() && coefficient_ == 0; }
  Coefficient coefficient() const { return coefficient_; }
  std::int64_t exponent() const { return exponent_; }

  // Rounded to PRECISION digits, half to even. Infinities follow the usual
  // rules; inf - inf and any NaN operand throw InvalidOperationError.
  Decimal operator+(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  Decimal operator*(const Decimal& other) const;
  Decimal operator-() const;

  // Exact comparison of values (2.50 == 2.5). Throws InvalidOperationError
  // when either side is NaN.
  static int compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }

  // The value rounded half to even to exponent `exp` (quantize(-2) gives two
  // decimals). Throws InvalidOperationError for a non-finite value or when
  // the result needs more than PRECISION digits.
  Decimal quantize(std::int64_t exp) const;
  // Same value, exponent moved by n (multiplication by 10^n, exact).
  Decimal scaleb(std::int64_t n) const;
  bool is_integral() const;

  // Shortest faithful text: positional for moderate exponents, otherwise
  // scientific ("12500.00", "0.5", "1.2E+29", "1E-7").
  std::string to_string() const;
  // Always positional, never an exponent ("100" for 1E+2, "0.0015").
  std::string to_plain_string() const;

 private:
  DecimalText::Kind kind_ = DecimalText::Kind::FINITE;
  bool negative_ = false;
  Coefficient coefficient_ = 0;
  std::int64_t exponent_ = 0;
};

// Decimal text of an unsigned 128-bit integer.
std::string coefficient_to_string(Decimal::Coefficient value);

}  // namespace zeledge
