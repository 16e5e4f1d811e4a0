/*
 * These tests check Decimal and its text parser against tables of expected results and against
 * Python's decimal module. The tables cover parsing, limits, scale, half-even rounding to 28
 * digits, comparison and plain output. The last test sends the same random cases through ours and
 * through a Python script and pairs the answers line by line, so both sides must write results
 * alike, down to the word used for a refused operation.
 */
#include "zeledge/decimal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zeledge {
namespace {

TEST(DecimalText, ReadsTheUsualNotationExactly) {
  struct Case {
    const char* text;
    bool negative;
    const char* digits;
    std::int64_t exponent;
  };
  // The value is digits times 10 to the exponent. Fraction digits lower the exponent and a written
  // one is added, so 0012.3e+1 has digits 123 and exponent -1 + 1 = 0. Leading zeros are dropped,
  // but a zero keeps its scale: 000.000 gives exponent -3.
  const std::vector<Case> cases = {
      {"12.50", false, "1250", -2},
      {"+5", false, "5", 0},
      {"-0", true, "0", 0},
      {"1e2", false, "1", 2},
      {"1E-2", false, "1", -2},
      {".5", false, "5", -1},
      {"5.", false, "5", 0},
      {"000.000", false, "0", -3},
      {"0012.3e+1", false, "123", 0},
      {"123456789012345678901234567890123456789012345", false, "123456789012345678901234567890123456789012345", 0},
  };
  for (const auto& c : cases) {
    auto t = parse_decimal_text(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->kind, DecimalText::Kind::FINITE);
    EXPECT_EQ(t->negative, c.negative) << c.text;
    EXPECT_EQ(t->digits, c.digits) << c.text;
    EXPECT_EQ(t->exponent, c.exponent) << c.text;
  }
  for (const char* bad :
       {"", "-", ".", "1,5", "1e", "1e+", " 1", "1 ", "0x10", "1.2.3", "--1", "e5", "1e5.0", "Infinit"}) {
    EXPECT_FALSE(parse_decimal_text(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_decimal_text("-Inf")->kind, DecimalText::Kind::INFINITE);
  EXPECT_EQ(parse_decimal_text("infinity")->kind, DecimalText::Kind::INFINITE);
  EXPECT_EQ(parse_decimal_text("NaN123")->kind, DecimalText::Kind::QUIET_NAN);
  EXPECT_EQ(parse_decimal_text("snan")->kind, DecimalText::Kind::SIGNALING_NAN);
  // Enormous exponents saturate instead of overflowing.
  EXPECT_GT(parse_decimal_text("1e99999999999999999999999999")->exponent, 1'000'000'000'000LL);
  EXPECT_LT(parse_decimal_text("1e-99999999999999999999999999")->exponent, -1'000'000'000'000LL);
}

TEST(Decimal, ParseLimits) {
  // parse takes up to 38 digits, more than the 28 that arithmetic keeps, so operands may be longer
  // than results. A number beyond the limits is an InvalidOperationError; text that is no number
  // is an InvalidValueError.
  EXPECT_NO_THROW(Decimal::parse(std::string(38, '9')));
  EXPECT_THROW(Decimal::parse(std::string(39, '9')), InvalidOperationError);
  EXPECT_THROW(Decimal::parse("1e1000000000"), InvalidOperationError);
  EXPECT_THROW(Decimal::parse("abc"), InvalidValueError);
}

TEST(Decimal, ArithmeticKeepsScalesAndRoundsHalfEven) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* result;
  };
  // Products add the exponents and sums take the smaller one, so 100 * 125.00 has two decimals and
  // 1.10 + 2.205 has three. The square of 99999999999999999999 has 40 digits and is rounded to 28.
  // With operands 200 powers of ten apart the small one vanishes, but the result is still padded
  // to 28 digits.
  const std::vector<Case> cases = {
      {"100", '*', "125.00", "12500.00"},
      {"0.5", '*', "1", "0.5"},
      {"1.10", '+', "2.205", "3.305"},
      {"1.00", '-', "1", "0.00"},
      {"0", '+', "0.000", "0.000"},
      {"-0", '*', "5", "-0"},
      // 28 digits kept; the 29th decides, ties go to the even neighbour.
      {"1234567890123456789012345678", '+', "0.5", "1234567890123456789012345678"},
      {"1234567890123456789012345677", '+', "0.5", "1234567890123456789012345678"},
      {"1234567890123456789012345678", '+', "0.50001", "1234567890123456789012345679"},
      {"9999999999999999999999999999", '+', "1", "1.000000000000000000000000000E+28"},
      {"99999999999999999999", '*', "99999999999999999999", "9.999999999999999999800000000E+39"},
      {"1E+100", '+', "1E-100", "1.000000000000000000000000000E+100"},
      {"1E+100", '-', "1E-100", "1.000000000000000000000000000E+100"},
      {"1E-100", '-', "1E+100", "-1.000000000000000000000000000E+100"},
      {"5E+3", '+', "0E-2", "5000.00"},
  };
  for (const auto& c : cases) {
    Decimal a = Decimal::parse(c.a), b = Decimal::parse(c.b);
    Decimal r = c.op == '*' ? a * b : c.op == '+' ? a + b : a - b;
    EXPECT_EQ(r.to_string(), c.result) << c.a << " " << c.op << " " << c.b;
  }
  EXPECT_THROW(Decimal::infinity() + Decimal::infinity(true), InvalidOperationError);
  // NaN operands raise here, whereas Python's default context passes a quiet NaN through. The
  // comparison with Python draws finite operands, so it does not meet this difference.
  EXPECT_THROW(Decimal::nan() * Decimal::from_integer(1), InvalidOperationError);
  EXPECT_TRUE((Decimal::infinity() + Decimal::from_integer(-5)).is_infinite());
}

TEST(Decimal, CompareQuantizeIntegral) {
  EXPECT_TRUE(Decimal::parse("2.50") == Decimal::parse("2.5"));
  EXPECT_TRUE(Decimal::parse("-0") == Decimal::parse("0.00"));
  EXPECT_TRUE(Decimal::parse("-3") < Decimal::parse("-2.99"));
  EXPECT_TRUE(Decimal::parse("1E+3") < Decimal::infinity());
  EXPECT_THROW(Decimal::compare(Decimal::nan(), Decimal::from_integer(0)), InvalidOperationError);

  // 12.345 and 12.355 are exact ties and go to the even last digit, 4 and 6. 12.3451 is past the
  // tie and rounds up.
  EXPECT_EQ(Decimal::parse("12.345").quantize(-2).to_string(), "12.34");
  EXPECT_EQ(Decimal::parse("12.355").quantize(-2).to_string(), "12.36");
  EXPECT_EQ(Decimal::parse("12.3451").quantize(-2).to_string(), "12.35");
  EXPECT_EQ(Decimal::parse("-0.004").quantize(-2).to_string(), "-0.00");
  EXPECT_EQ(Decimal::parse("5").quantize(-3).to_string(), "5.000");
  EXPECT_EQ(Decimal::parse("1e-60").quantize(0).to_string(), "0");
  // With two decimals 1e27 needs 28 + 2 = 30 digits, over the limit of 28, while 1e25 needs 26 + 2
  // = 28 and just fits.
  EXPECT_THROW(Decimal::parse("1e27").quantize(-2), InvalidOperationError);
  EXPECT_NO_THROW(Decimal::parse("1e25").quantize(-2));
  EXPECT_THROW(Decimal::infinity().quantize(0), InvalidOperationError);

  EXPECT_TRUE(Decimal::parse("12500.00").is_integral());
  EXPECT_FALSE(Decimal::parse("0.5").is_integral());
  EXPECT_TRUE(Decimal::parse("5E+3").is_integral());
  // scaleb(1) raises the exponent by one, turning 0.5 into 5.
  EXPECT_TRUE(Decimal::parse("0.5").scaleb(1).is_integral());
  EXPECT_FALSE(Decimal::parse("1e-50").is_integral());

  EXPECT_EQ(Decimal::parse("1E+2").to_plain_string(), "100");
  EXPECT_EQ(Decimal::parse("1.5E-3").to_plain_string(), "0.0015");
  EXPECT_EQ(Decimal::parse("-0.00").to_plain_string(), "-0.00");
  // A zero with a positive exponent prints as a single 0, not as 000.
  EXPECT_EQ(Decimal::parse("0E+2").to_plain_string(), "0");
}

// Differential check against Python's decimal module (28 digits, half even
// are its defaults) over random operands: sums, differences, products,
// comparisons, quantization and both text forms.
const char* ORACLE = R"(
import sys, decimal
from decimal import Decimal as D
for line in sys.stdin:
    op, a, b = line.split()
    try:
        if op == 'add': r = str(D(a) + D(b))
        elif op == 'sub': r = str(D(a) - D(b))
        elif op == 'mul': r = str(D(a) * D(b))
        elif op == 'cmp': r = str((D(a) > D(b)) - (D(a) < D(b)))
        elif op == 'q': r = str(D(a).quantize(D(1).scaleb(int(b))))
        elif op == 'str': r = str(D(a))
        elif op == 'plain': r = format(D(a), 'f')
        elif op == 'int': r = str(int(D(a) == D(a).to_integral_value()))
    except decimal.InvalidOperation:
        r = 'InvalidOperation'
    print(r)
)";

// Runs one case and returns the text the script would print for it. For q, b is an exponent, so it
// is read as an integer before the point where b is parsed as an operand; str, plain and int
// ignore b. What falls through is cmp, where compare must give -1, 0 or 1 to match the script.
std::string ours(const std::string& op, const std::string& a, const std::string& b) {
  try {
    Decimal x = Decimal::parse(a);
    if (op == "str") {
      return x.to_string();
    }
    if (op == "plain") {
      return x.to_plain_string();
    }
    if (op == "int") {
      return x.is_integral() ? "1" : "0";
    }
    if (op == "q") {
      return x.quantize(std::stoll(b)).to_string();
    }
    Decimal y = Decimal::parse(b);
    if (op == "add") {
      return (x + y).to_string();
    }
    if (op == "sub") {
      return (x - y).to_string();
    }
    if (op == "mul") {
      return (x * y).to_string();
    }
    return std::to_string(Decimal::compare(x, y));
  } catch (const InvalidOperationError&) {
    // Spelled as in the script, so that a refusal on both sides counts as agreement.
    return "InvalidOperation";
  }
}

std::string random_decimal(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> len(1, 38), digit(0, 9), exp(-45, 45), coin(0, 3);
  std::string s = coin(rng) == 0 ? "-" : "";
  // About a quarter of the numbers get up to 38 digits, the most parse accepts, so that results
  // often need rounding. The rest have 1 to 6.
  int n = coin(rng) == 0 ? len(rng) : std::uniform_int_distribution<int>(1, 6)(rng);
  // Digits from {0, 5, 9} half of the time, so that exact ties and long
  // carries come up often.
  bool edgy = coin(rng) < 2;
  for (int i = 0; i < n; ++i) {
    s += edgy ? "059"[static_cast<std::size_t>(digit(rng)) % 3] : static_cast<char>('0' + digit(rng));
  }
  // Small exponents mostly keep the operands' digits overlapping; the wider range, to 45 either
  // way, also reaches pairs where one operand swamps the other.
  int e = coin(rng) == 0 ? exp(rng) : std::uniform_int_distribution<int>(-8, 3)(rng);
  return s + "E" + std::to_string(e);
}

TEST(Decimal, AgreesWithAnIndependentDecimalImplementation) {
  if (std::system("python3 -c 'import decimal' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  char dir_template[] = "/tmp/decimal_oracle_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::ofstream(dir + "/oracle.py") << ORACLE;

  // The fixed seed repeats the same cases on each run. Another standard library may still draw
  // others, since the distributions' algorithms are not fixed by the C++ standard.
  std::mt19937_64 rng(20260701);
  const std::vector<std::string> ops = {"add", "sub", "mul", "cmp", "q", "str", "plain", "int"};
  std::vector<std::array<std::string, 3>> cases;
  for (int i = 0; i < 4000; ++i) {
    const std::string& op = ops[static_cast<std::size_t>(i) % ops.size()];
    // For q the second column is the target exponent, from -12 to 6. The eight operations take
    // turns, so 4000 cases give 500 to each.
    std::string b = op == "q" ? std::to_string(std::uniform_int_distribution<int>(-12, 6)(rng)) : random_decimal(rng);
    cases.push_back({op, random_decimal(rng), b});
  }
  {
    // The enclosing scope closes the file, so the script reads complete input.
    std::ofstream in(dir + "/cases.txt");
    for (const auto& c : cases) {
      in << c[0] << ' ' << c[1] << ' ' << c[2] << '\n';
    }
  }
  std::string cmd = "python3 " + dir + "/oracle.py < " + dir + "/cases.txt";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) {
    output.append(buf, n);
  }
  // A status other than 0 means the script itself failed, for instance on an exception it does not
  // catch.
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream lines(output);
  std::string expected;
  int mismatches = 0;
  for (const auto& c : cases) {
    // The script prints one line for each input line, so answers are matched by position.
    ASSERT_TRUE(std::getline(lines, expected));
    std::string got = ours(c[0], c[1], c[2]);
    // The count rises for each difference, but details are printed for the first ten alone.
    if (got != expected && ++mismatches <= 10) {
      ADD_FAILURE() << c[0] << " " << c[1] << " " << c[2] << ": ours " << got << ", oracle " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // rmdir removes a directory only when it is empty, so both files go first.
  std::remove((dir + "/oracle.py").c_str());
  std::remove((dir + "/cases.txt").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zeledge
