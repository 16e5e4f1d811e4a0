#include "zeledge/money.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zeledge::money {
namespace {

TEST(MinorUnits, PinnedTableAndDefault) {
  struct Case {
    const char* currency;
    int m;
  };
  const std::vector<Case> cases = {
      {"EUR", 2}, {"USD", 2}, {"XYZ", 2}, {"JPY", 0}, {"KRW", 0}, {"XPF", 0}, {"UYI", 0},
      {"BHD", 3}, {"KWD", 3}, {"TND", 3}, {"CLF", 4}, {"UYW", 4}, {"CLP", 0}, {"CHF", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minor_units(c.currency), c.m) << c.currency;
  }
  EXPECT_EQ(MINOR_UNITS_VERSION, "ISO4217-2026-07.v1");
}

TEST(CheckCurrency, RefusesAnythingButThreeUpperCaseLetters) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"eur", "currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
      {"EURO", "currency must be ISO-4217 alpha-3 uppercase, got 'EURO'"},
      {"EU", "currency must be ISO-4217 alpha-3 uppercase, got 'EU'"},
      {"E1R", "currency must be ISO-4217 alpha-3 uppercase, got 'E1R'"},
      {"", "currency must be ISO-4217 alpha-3 uppercase, got ''"},
      {978, "currency must be ISO-4217 alpha-3 uppercase, got 978"},
      {nullptr, "currency must be ISO-4217 alpha-3 uppercase, got None"},
      {"ÄUR", "currency must be ISO-4217 alpha-3 uppercase, got 'ÄUR'"},
  };
  for (const auto& [currency, text] : cases) {
    try {
      check_currency(currency);
      ADD_FAILURE() << "accepted " << currency.dump();
    } catch (const MoneyError& e) {
      EXPECT_EQ(e.what(), text);
      EXPECT_STREQ(e.kind(), "MoneyError");
    }
  }
  EXPECT_EQ(check_currency("XYZ"), "XYZ");
}

TEST(CheckAmount, AcceptsOnlyTheCanonicalShape) {
  struct Case {
    Json amount;
    const char* currency;
    const char* error;  // null when accepted
  };
  const char* EUR2 = "(exactly 2 decimals, no thousands separators, no leading zeros, no sign)";
  const std::vector<Case> cases = {
      {"0.50", "EUR", nullptr},
      {"0.00", "EUR", nullptr},
      {"12500.00", "EUR", nullptr},
      {"5000", "JPY", nullptr},
      {"0", "JPY", nullptr},
      {"1.000", "BHD", nullptr},
      {"1.0000", "CLF", nullptr},
      {"12.5", "EUR", EUR2},
      {"012.50", "EUR", EUR2},
      {"00.50", "EUR", EUR2},
      {"12", "EUR", EUR2},
      {".50", "EUR", EUR2},
      {"12.500", "EUR", EUR2},
      {"-1.00", "EUR", EUR2},
      {"+1.00", "EUR", EUR2},
      {"1,000.00", "EUR", EUR2},
      {" 1.00", "EUR", EUR2},
      {"1e2", "EUR", EUR2},
      {"1.0a", "EUR", EUR2},
      {"5000.00", "JPY", "(no decimal point, no thousands separators, no leading zeros, no sign)"},
      {"05", "JPY", "(no decimal point, no thousands separators, no leading zeros, no sign)"},
      {"1.00", "BHD", "(exactly 3 decimals, no thousands separators, no leading zeros, no sign)"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(check_amount(c.amount, c.currency), c.amount.get<std::string>());
      continue;
    }
    try {
      check_amount(c.amount, c.currency);
      ADD_FAILURE() << "accepted " << c.amount.dump() << " " << c.currency;
    } catch (const MoneyError& e) {
      EXPECT_EQ(e.what(), "amount " + quoted(c.amount) + " is not canonical for '" + c.currency + "' " + c.error);
    }
  }
}

TEST(CheckAmount, CurrencyIsCheckedFirstAndAmountMustBeAString) {
  const std::vector<std::tuple<Json, Json, std::string>> cases = {
      {"12.50", "eur", "currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
      {"bad", "eur", "currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
      {1250, "EUR", "amount must be a canonical decimal STRING, got int"},
      {12.5, "EUR", "amount must be a canonical decimal STRING, got float"},
      {true, "EUR", "amount must be a canonical decimal STRING, got bool"},
      {nullptr, "EUR", "amount must be a canonical decimal STRING, got NoneType"},
      {Json::array(), "EUR", "amount must be a canonical decimal STRING, got list"},
  };
  for (const auto& [amount, currency, text] : cases) {
    try {
      check_amount(amount, currency);
      ADD_FAILURE() << "accepted " << amount.dump();
    } catch (const MoneyError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(MinorUnitsConversion, RoundTripsAndPads) {
  struct Case {
    const char* amount;
    const char* currency;
    long long minor;
  };
  const std::vector<Case> cases = {
      {"12.50", "EUR", 1250},   {"5000", "JPY", 5000},      {"0.05", "EUR", 5},
      {"0.00", "EUR", 0},       {"123.456", "BHD", 123456}, {"0.001", "BHD", 1},
      {"1.2345", "CLF", 12345}, {"100.00", "EUR", 10000},   {"0", "JPY", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_minor(c.amount, c.currency), static_cast<Minor>(c.minor)) << c.amount;
    EXPECT_EQ(from_minor(Json(c.minor), c.currency), c.amount);
    EXPECT_EQ(from_minor(static_cast<Minor>(c.minor), c.currency), c.amount);
  }
  // 38 digits of minor units still fit; more are refused instead of wrapping.
  std::string big(36, '9');
  EXPECT_EQ(minor_to_string(to_minor(big + ".99", "EUR")), big + "99");
  EXPECT_THROW(to_minor("1" + big + "0.00", "EUR"), InvalidOperationError);
  EXPECT_EQ(from_minor(parse_json("123456789012345678901234567890"), "EUR"), "1234567890123456789012345678.90");
}

TEST(MinorUnitsConversion, FromMinorRefusesWhatIsNotANonNegativeInteger) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {-1, "minor-unit value must be a non-negative int, got -1"},
      {true, "minor-unit value must be a non-negative int, got True"},
      {2.5, "minor-unit value must be a non-negative int, got 2.5"},
      {"5", "minor-unit value must be a non-negative int, got '5'"},
      {parse_json("-123456789012345678901234567890"),
       "minor-unit value must be a non-negative int, got -123456789012345678901234567890"},
  };
  for (const auto& [value, text] : cases) {
    try {
      from_minor(value, "EUR");
      ADD_FAILURE() << "accepted " << quoted(value);
    } catch (const MoneyError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  try {
    from_minor(static_cast<Minor>(-7), "EUR");
    ADD_FAILURE();
  } catch (const MoneyError& e) {
    EXPECT_STREQ(e.what(), "minor-unit value must be a non-negative int, got -7");
  }
  EXPECT_THROW(from_minor(Json(5), "eur"), MoneyError);
}

TEST(Equal, ExactOnCanonicalAmountsOnly) {
  EXPECT_TRUE(equal("100.00", "100.00", "EUR"));
  EXPECT_FALSE(equal("100.00", "100.01", "EUR"));
  EXPECT_TRUE(equal("0.00", "0.00", "EUR"));
  try {
    equal("100", "100.00", "EUR");
    ADD_FAILURE();
  } catch (const MoneyError& e) {
    EXPECT_STREQ(e.what(),
                 "amount '100' is not canonical for 'EUR' (exactly 2 decimals, no thousands separators, no leading "
                 "zeros, no sign)");
  }
}

TEST(ParseNative, ReadsErpValues) {
  struct Case {
    Json value;
    const char* currency;
    const char* result;
  };
  const std::vector<Case> cases = {
      {250, "EUR", "2.50"},
      {10000, "EUR", "100.00"},
      {0, "EUR", "0.00"},
      {"  12.5\t", "EUR", "12.50"},
      {"12.500", "EUR", "12.50"},
      {"+5", "EUR", "5.00"},
      {"1e2", "EUR", "100.00"},
      {"1E+2", "EUR", "100.00"},
      {"125E-2", "EUR", "1.25"},
      {".5", "EUR", "0.50"},
      {"5.", "EUR", "5.00"},
      {"0007.10", "EUR", "7.10"},
      {"0", "EUR", "0.00"},
      {"0.000", "EUR", "0.00"},
      {"0E+5", "EUR", "0.00"},
      {"5000", "JPY", "5000"},
      {"5000.000", "JPY", "5000"},
      {"1.5", "BHD", "1.500"},
      {"1.00000000000000000000000000000000000000000000", "EUR", "1.00"},
      {"12345678901234567890123456.78", "EUR", "12345678901234567890123456.78"},
      {parse_json("123456789012345678901234567890"), "EUR", "1234567890123456789012345678.90"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_native(c.value, c.currency), c.result) << quoted(c.value) << " " << c.currency;
  }
}

TEST(ParseNative, RefusalsAsMoneyErrors) {
  const char* FLOAT =
      "a float is not an accepted amount — read the ERP field as a string or as integer minor units; a float has "
      "already lost precision by the time it is here";
  const std::vector<std::tuple<Json, const char*, std::string>> cases = {
      {true, "EUR", "a bool is not an amount"},
      {false, "EUR", "a bool is not an amount"},
      {2.5, "EUR", FLOAT},
      {1.0, "EUR", FLOAT},
      {-1, "EUR", "minor-unit value must be a non-negative int, got -1"},
      {nullptr, "EUR", "cannot read an amount from NoneType"},
      {Json::array({1}), "EUR", "cannot read an amount from list"},
      {Json::object(), "EUR", "cannot read an amount from dict"},
      {"1,5", "EUR", "not a decimal amount: '1,5'"},
      {"", "EUR", "not a decimal amount: ''"},
      {"  ", "EUR", "not a decimal amount: ''"},
      {"12 .5", "EUR", "not a decimal amount: '12 .5'"},
      {"1e", "EUR", "not a decimal amount: '1e'"},
      {"EUR 5", "EUR", "not a decimal amount: 'EUR 5'"},
      {"-1", "EUR", "amounts are always positive; direction lives in the document kind: '-1'"},
      {"-0.01", "EUR", "amounts are always positive; direction lives in the document kind: '-0.01'"},
      {"-Infinity", "EUR", "amounts are always positive; direction lives in the document kind: '-Infinity'"},
      {"-0", "EUR",
       "amount '-0.00' is not canonical for 'EUR' (exactly 2 decimals, no thousands separators, no leading zeros, no "
       "sign)"},
      {"12.501", "EUR",
       "'12.501' carries more precision than 'EUR' has minor units (2) — refusing to round an ERP amount"},
      {"0.5", "JPY", "'0.5' carries more precision than 'JPY' has minor units (0) — refusing to round an ERP amount"},
      {"1e-30", "EUR",
       "'1e-30' carries more precision than 'EUR' has minor units (2) — refusing to round an ERP amount"},
      {"12.50", "eur", "currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
      {true, "eur", "currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
  };
  for (const auto& [value, currency, text] : cases) {
    try {
      parse_native(value, currency);
      ADD_FAILURE() << "accepted " << quoted(value);
    } catch (const MoneyError& e) {
      EXPECT_EQ(e.what(), text) << quoted(value);
    }
  }
}

TEST(ParseNative, BeyondTwentyEightDigitsIsAnInvalidOperationNotAMoneyError) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"123456789012345678901234567.00", "EUR"},  // 27 digits before the point
      {"1234567890123456789012345678.5", "EUR"},
      {"12345678901234567890123456789", "JPY"},  // 29 digits at scale 0
      {"1e27", "EUR"},
      {"1e999999999999999999999", "EUR"},
      {"NaN", "EUR"},
      {"-nan", "EUR"},
      {"sNaN", "EUR"},
      {"Infinity", "EUR"},
      {"inf", "EUR"},
  };
  for (const auto& [text, currency] : cases) {
    try {
      parse_native(text, currency);
      ADD_FAILURE() << "accepted " << text;
    } catch (const MoneyError& e) {
      ADD_FAILURE() << text << " raised MoneyError: " << e.what();
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.kind(), "InvalidOperation");
    }
  }
  // 26 digits before the point is the most a two-decimal currency can hold.
  EXPECT_EQ(parse_native("99999999999999999999999999.99", "EUR"), "99999999999999999999999999.99");
  EXPECT_EQ(parse_native("1e25", "EUR"), "10000000000000000000000000.00");
}

TEST(ParseNative, DecimalValuesGoThroughTheirPositionalText) {
  EXPECT_EQ(parse_native(Decimal::parse("1E+2"), "EUR"), "100.00");
  EXPECT_EQ(parse_native(Decimal::parse("12.5"), "EUR"), "12.50");
  EXPECT_EQ(parse_native(Decimal::parse("0.0015E+3"), "BHD"), "1.500");
  EXPECT_THROW(parse_native(Decimal::parse("12.345"), "EUR"), MoneyError);
  EXPECT_THROW(parse_native(Decimal::parse("-3"), "EUR"), MoneyError);
  EXPECT_THROW(parse_native(Decimal::nan(), "EUR"), InvalidOperationError);
  EXPECT_THROW(parse_native(Decimal::infinity(), "EUR"), InvalidOperationError);
}

}  // namespace
}  // namespace zeledge::money
