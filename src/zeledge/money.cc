/*
 * Checks amounts and currency codes and converts between canonical decimal text and whole minor
 * units. The number of decimals a currency takes, found from three short tables with 2 as the
 * default, decides what counts as canonical, so each public reader and writer that takes a
 * currency validates the code first. Incoming native values split by JSON type: integers are
 * already minor units, while strings and Decimal values pass through an exact text parser that
 * refuses any amount needing rounding. Bad input is reported by throwing, and no state is kept
 * between calls beyond constant tables.
 */
#include "zeledge/money.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "zeledge/text.h"

namespace zeledge::money {
namespace {

// A code missing from all three tables gets 2 decimals, so an entry here changes both which texts
// are canonical and how an integer is scaled: 500 is "500" for JPY but "5.00" for an unlisted
// code.
constexpr std::string_view ZERO_MINOR[] = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW", "PYG",
                                           "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF", "XPF"};
constexpr std::string_view THREE_MINOR[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
constexpr std::string_view FOUR_MINOR[] = {"CLF", "UYW"};

// Minor units travel as whole numbers of at most this many digits.
constexpr std::size_t MAX_MINOR_DIGITS = 38;

template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view code) {
  return std::find(std::begin(table), std::end(table), code) != std::end(table);
}

// A plain range test does not depend on the locale and is defined for negative char values, so
// bytes of non-ASCII text simply fail it.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "0" or a nonzero digit followed by digits.
bool canonical_integer(std::string_view s) {
  // The empty test must stay, because all_of is true for an empty range and s[0] is read below.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) {
    return false;
  }
  return s == "0" || s[0] != '0';
}

// Splits at the first dot. A second dot lands in the fraction and fails the digit test, and a sign
// or separator fails on either side. With m = 2, "0.05" passes while ".05", "00.05" and "0.5" do
// not.
bool canonical_shape(std::string_view s, int m) {
  if (m == 0) {
    return canonical_integer(s);
  }
  auto dot = s.find('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string_view frac = s.substr(dot + 1);
  return canonical_integer(s.substr(0, dot)) && frac.size() == static_cast<std::size_t>(m) &&
         std::all_of(frac.begin(), frac.end(), is_digit);
}

// Canonical amount text of a whole number of minor units given as digits.
std::string format_minor(std::string digits, int m) {
  if (m == 0) {
    return digits;
  }
  // One digit must remain before the point, so short input is padded to m + 1 digits. With m = 2,
  // "5" becomes "005" and then "0.05". Leading zeros already in the input are kept, so callers
  // strip them beforehand.
  auto width = static_cast<std::size_t>(m) + 1;
  if (digits.size() < width) {
    digits.insert(0, width - digits.size(), '0');
  }
  digits.insert(digits.size() - static_cast<std::size_t>(m), 1, '.');
  return digits;
}

std::string from_minor_digits(std::string_view digits, int m) {
  // All-zero text has no nonzero digit to start from and collapses to a single "0"; "0012" becomes
  // "12".
  std::size_t nz = digits.find_first_not_of('0');
  return format_minor(nz == std::string_view::npos ? "0" : std::string(digits.substr(nz)), m);
}

[[noreturn]] void bad_minor(const Json& value) {
  throw MoneyError("minor-unit value must be a non-negative int, got " + zeledge::quoted(value));
}

// Steps shared by both readers once the amount is text: read it exactly,
// refuse negatives, and accept it only if rounding to m decimals changes
// nothing. The rounding itself is bounded by the 28-digit context.
std::string parse_text(const std::string& text, const Json& currency, int m) {
  auto parts = parse_decimal_text(text);
  if (!parts) {
    throw MoneyError("not a decimal amount: " + zeledge::quoted(std::string_view(text)));
  }
  using Kind = DecimalText::Kind;
  // NaN is handled before the sign, so a negative NaN is an InvalidOperationError. Negative
  // infinity fails the sign test below and is a MoneyError instead.
  if (parts->kind == Kind::QUIET_NAN || parts->kind == Kind::SIGNALING_NAN) {
    throw InvalidOperationError(zeledge::quoted(std::string_view(text)) +
                                " is not a number and cannot be compared or rounded");
  }
  bool zero = parts->kind == Kind::FINITE && parts->digits == "0";
  if (parts->negative && !zero) {
    throw MoneyError("amounts are always positive; direction lives in the document kind: " +
                     zeledge::quoted(std::string_view(text)));
  }
  if (parts->kind == Kind::INFINITE) {
    throw InvalidOperationError(zeledge::quoted(std::string_view(text)) +
                                " is infinite and cannot be rounded to minor units");
  }
  const std::string& d = parts->digits;
  // The exponent of one minor unit: digits 1250 with exponent -2 already sit at the scale when m =
  // 2.
  const std::int64_t target = -m;
  auto too_wide = [&] {
    return InvalidOperationError(zeledge::quoted(std::string_view(text)) + " needs more than " +
                                 std::to_string(Decimal::PRECISION) + " significant digits at the scale of " +
                                 zeledge::quoted(currency));
  };
  std::string kept;
  bool exact;
  if (parts->exponent >= target) {
    // Widening to m decimals appends zeros; zero stays a single digit.
    if (!zero) {
      // The width is worked out before any zeros are appended, so a huge exponent is refused
      // without building a huge string. Digits 12 with exponent 0 and m = 2 give width 4 and kept
      // "1200", which is later written "12.00".
      std::int64_t width = static_cast<std::int64_t>(d.size()) + (parts->exponent - target);
      if (width > Decimal::PRECISION) {
        throw too_wide();
      }
      kept = d + std::string(static_cast<std::size_t>(parts->exponent - target), '0');
    } else {
      kept = "0";
    }
    exact = true;
  } else {
    // The number of trailing digits below one minor unit. Digits 1500 with exponent -3 and m = 2
    // drop one digit: kept is "150", the dropped digit is 0, and the result "1.50" is exact.
    std::int64_t drop = target - parts->exponent;
    auto n = static_cast<std::int64_t>(d.size());
    int rd;
    bool sticky;
    // The whole value lies below a tenth of a minor unit, so the first dropped digit is an implied
    // 0 and only sticky records that something nonzero was lost.
    if (drop > n) {
      kept = "0";
      rd = 0;
      sticky = !zero;
    } else {
      // When drop equals the digit count nothing is kept, and "0" stands in so that kept.back()
      // below has a digit to read. The tail holds at least one digit here because drop is at least
      // 1.
      kept = d.substr(0, static_cast<std::size_t>(n - drop));
      if (kept.empty()) {
        kept = "0";
      }
      std::string_view tail = std::string_view(d).substr(static_cast<std::size_t>(n - drop));
      rd = tail[0] - '0';
      sticky = tail.find_first_not_of('0', 1) != std::string_view::npos;
    }
    exact = rd == 0 && !sticky;
    // Rounds half to even. An inexact value is refused further down anyway, so the rounding only
    // decides which error is thrown: 28 nines followed by a dropped 6 carry into 29 digits and
    // raise the precision error rather than the MoneyError.
    if (rd > 5 || (rd == 5 && (sticky || (kept.back() - '0') % 2 == 1))) {
      // Decimal increment of the kept digits.
      std::size_t i = kept.size();
      while (i > 0 && kept[i - 1] == '9') {
        kept[--i] = '0';
      }
      if (i == 0) {
        kept.insert(0, 1, '1');
      } else {
        ++kept[i - 1];
      }
    }
    std::size_t nz = kept.find_first_not_of('0');
    kept = nz == std::string::npos ? "0" : kept.substr(nz);
    if (kept.size() > static_cast<std::size_t>(Decimal::PRECISION)) {
      throw too_wide();
    }
  }
  if (!exact) {
    throw MoneyError(zeledge::quoted(std::string_view(text)) + " carries more precision than " +
                     zeledge::quoted(currency) + " has minor units (" + std::to_string(m) +
                     ") — refusing to round an ERP amount");
  }
  std::string out = format_minor(kept, m);
  if (parts->negative) {
    out.insert(0, 1, '-');  // only a negative zero gets here, and the shape check refuses it
  }
  // The finished text goes through the same check as caller-supplied amounts, so what this returns
  // is canonical by the one shared definition.
  return check_amount(out, currency);
}

}  // namespace

// Validates the code before the lookup, so callers rely on this throwing for a malformed currency.
int minor_units(const Json& currency) {
  std::string code = check_currency(currency);
  if (listed(ZERO_MINOR, code)) {
    return 0;
  }
  if (listed(THREE_MINOR, code)) {
    return 3;
  }
  if (listed(FOUR_MINOR, code)) {
    return 4;
  }
  return 2;
}

std::string check_currency(const Json& currency) {
  if (currency.is_string()) {
    const auto& s = currency.get_ref<const std::string&>();
    // Only the shape is tested: three letters A to Z. An unknown code such as "ABC" is accepted
    // and later treated as having 2 decimals.
    if (s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return s;
    }
  }
  throw MoneyError("currency must be ISO-4217 alpha-3 uppercase, got " + zeledge::quoted(currency));
}

std::string check_amount(const Json& amount, const Json& currency) {
  // Runs before the amount is looked at, so when both arguments are bad the currency is the one
  // reported.
  int m = minor_units(currency);
  if (!amount.is_string()) {
    throw MoneyError(std::string("amount must be a canonical decimal STRING, got ") + type_name(amount));
  }
  const auto& s = amount.get_ref<const std::string&>();
  if (!canonical_shape(s, m)) {
    std::string expected = m == 0 ? "no decimal point" : "exactly " + std::to_string(m) + " decimals";
    throw MoneyError("amount " + zeledge::quoted(amount) + " is not canonical for " + zeledge::quoted(currency) + " (" +
                     expected + ", no thousands separators, no leading zeros, no sign)");
  }
  return s;
}

Minor to_minor(const Json& amount, const Json& currency) {
  std::string s = check_amount(amount, currency);
  std::string digits;
  digits.reserve(s.size());
  // Canonical text has a fixed number of decimals, so removing the point gives the minor units
  // directly: "12.50" becomes 1250, and "0.05" becomes "005" and then 5.
  for (char c : s) {
    if (c != '.') {
      digits += c;
    }
  }
  std::size_t nz = digits.find_first_not_of('0');
  std::string_view significant = nz == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(nz);
  // The largest 38-digit number is below the __int128 maximum of about 1.7e38, so the loop below
  // cannot overflow once this test passes.
  if (significant.size() > MAX_MINOR_DIGITS) {
    // Refused rather than wrapped: a silently truncated sum would be wrong money.
    throw InvalidOperationError("amount " + zeledge::quoted(amount) + " has more than " +
                                std::to_string(MAX_MINOR_DIGITS) + " digits of minor units");
  }
  Minor v = 0;
  for (char c : significant) {
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string from_minor(const Json& value, const Json& currency) {
  int m = minor_units(currency);
  // Must come before the signed test: the JSON library also answers is_number_integer for unsigned
  // values, and reading one above the int64 maximum as signed would turn it negative.
  if (value.is_number_unsigned()) {
    return format_minor(std::to_string(value.get<std::uint64_t>()), m);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) {
      bad_minor(value);
    }
    return format_minor(std::to_string(v), m);
  }
  // Integers held as text are formatted straight from their digits, so they are not bound by the
  // width of Minor.
  if (is_big_integer(value)) {
    std::string text = big_integer_text(value);
    if (text.empty() || text[0] == '-' || !std::all_of(text.begin(), text.end(), is_digit)) {
      bad_minor(value);
    }
    return from_minor_digits(text, m);
  }
  bad_minor(value);
}

std::string from_minor(Minor value, const Json& currency) {
  int m = minor_units(currency);
  if (value < 0) {
    throw MoneyError("minor-unit value must be a non-negative int, got " + minor_to_string(value));
  }
  return format_minor(minor_to_string(value), m);
}

// Both sides must be canonical. Comparing "1.5" with "1.50" in a two-decimal currency throws
// instead of answering false.
bool equal(const Json& a, const Json& b, const Json& currency) {
  // The canonical text of an amount is unique, so equal text is equal money.
  return check_amount(a, currency) == check_amount(b, currency);
}

std::string parse_native(const Json& value, const Json& currency) {
  int m = minor_units(currency);
  if (value.is_boolean()) {
    throw MoneyError("a bool is not an amount");
  }
  if (value.is_number_float()) {
    throw MoneyError(
        "a float is not an accepted amount — read the ERP field as a string or as integer minor units; a float has "
        "already lost precision by the time it is here");
  }
  // The JSON type changes the meaning: with 2 decimals the number 1250 is "12.50", but the string
  // "1250" is "1250.00".
  if (value.is_number_integer() || is_big_integer(value)) {
    return from_minor(value, currency);
  }
  if (!value.is_string()) {
    throw MoneyError(std::string("cannot read an amount from ") + type_name(value));
  }
  return parse_text(std::string(strip_space(value.get_ref<const std::string&>())), currency, m);
}

std::string parse_native(const Decimal& value, const Json& currency) {
  int m = minor_units(currency);
  return parse_text(value.to_plain_string(), currency, m);
}

std::string minor_to_string(Minor value) {
  if (value < 0) {
    // Negate in unsigned arithmetic so the most negative value survives.
    return "-" + coefficient_to_string(static_cast<Decimal::Coefficient>(0) - static_cast<Decimal::Coefficient>(value));
  }
  return coefficient_to_string(static_cast<Decimal::Coefficient>(value));
}

}  // namespace zeledge::money
