// Money as canonical decimal strings with exactly the currency's minor
// units (pinned table "ISO4217-2026-07.v1"). Arithmetic happens only on
// whole minor units. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "zeledge/decimal.h"
#include "zeledge/json.h"

namespace zeledge {

// An amount or currency that is not canonical.
class MoneyError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::MONEY; }
};

namespace money {

inline constexpr std::string_view MINOR_UNITS_VERSION = "ISO4217-2026-07.v1";

// Whole minor units; 28 significant digits fit comfortably.
using Minor = __int128;

// Arguments are JSON values so that a non-string is refused with its kind.
int minor_units(const Json& currency);
std::string check_currency(const Json& currency);
std::string check_amount(const Json& amount, const Json& currency);
Minor to_minor(const Json& amount, const Json& currency);
// value must be a non-negative JSON integer (not a boolean).
std::string from_minor(const Json& value, const Json& currency);
std::string from_minor(Minor value, const Json& currency);
bool equal(const Json& a, const Json& b, const Json& currency);
// An amount as an ERP handed it over: whole numbers count minor units,
// strings are read as decimals. Throws MoneyError, or InvalidOperationError
// when the value needs more than 28 significant digits at the scale.
std::string parse_native(const Json& value, const Json& currency);
// A decimal value handed over as such is read through its positional text.
std::string parse_native(const Decimal& value, const Json& currency);

std::string minor_to_string(Minor value);

}  // namespace money
}  // namespace zeledge
