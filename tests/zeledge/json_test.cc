/*
 * Checks the JSON reader and its writers: how input is typed, what is refused and with which
 * message, and the exact text each writer form produces. Fixed cases typically parse a literal and
 * pass the value to a writer or inspect its type. A differential test then runs a Python script
 * and compares the writers with its results line by line, so it needs python3 and the
 * ZELEDGE_SOURCE_DIR macro. The tests share no state and may run in any order.
 */
#include "zeledge/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/canonical.h"

namespace zeledge {
namespace {

TEST(JsonReader, KeepsIntegersFloatsAndBooleansApart) {
  // The value of "u" is 2^64-1, which fits only an unsigned 64-bit integer, and "n" is the
  // smallest signed one. Both sit at the edge before big integers begin.
  Json v = parse_json(R"({"i": 1, "f": 1.0, "b": true, "u": 18446744073709551615, "n": -9223372036854775808})");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["b"].is_boolean());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["n"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(v.begin().key(), "i");  // insertion order kept
}

TEST(JsonReader, OverlongIntegerLiteralStaysAnInteger) {
  // These literals do not fit 64 bits. They must neither become floats nor lose digits, so dumps
  // has to return the very text that was read.
  for (const char* text : {"99999999999999999999", "-99999999999999999999", "[123456789012345678901234567890]"}) {
    Json v = parse_json(text);
    const Json& n = v.is_array() ? v[0] : v;
    EXPECT_TRUE(is_big_integer(n)) << text;
    EXPECT_STREQ(type_name(n), "int");
    EXPECT_EQ(dumps(v), text);
  }
  std::string huge(400, '9');
  Json h = parse_json("[\"" + huge + "\", " + huge + "]");
  // The same 400 digits appear once in quotes and once bare; the quoted ones must stay an ordinary
  // string, however big integers are held.
  EXPECT_EQ(h[0], huge);
  EXPECT_TRUE(is_big_integer(h[1]));
  EXPECT_EQ(big_integer_text(h[1]), huge);
  EXPECT_THROW(parse_json("1e400"), JsonParseError);  // a float beyond double range is refused
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  for (const char* text : {"", "{", "[1,]", "{'a': 1}", "nul", "\"\xff\"", "1 2", "\"\\ud800\""}) {
    EXPECT_THROW(parse_json(text), JsonParseError) << text;
  }
  // One level more than MAX_JSON_DEPTH is refused, and exactly that many levels pass further down,
  // so the limit is inclusive.
  std::string deep(MAX_JSON_DEPTH + 1, '[');
  deep += std::string(MAX_JSON_DEPTH + 1, ']');
  try {
    parse_json(deep);
    FAIL() << "deep nesting accepted";
  } catch (const JsonParseError& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 1000"), std::string::npos);
  }
  std::string ok(MAX_JSON_DEPTH, '[');
  ok += std::string(MAX_JSON_DEPTH, ']');
  EXPECT_NO_THROW(parse_json(ok));
}

TEST(JsonReader, LastDuplicateKeyWins) {
  Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["a"], 3);
}

TEST(JsonWriter, CompactAsciiSortedForm) {
  // json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
  Json v = parse_json(R"({"b":[1,2.5,null],"a":"\u00e9\u007f\ud83d\ude00"})");
  EXPECT_EQ(dumps(v, {.ensure_ascii = true, .sort_keys = true, .indent = -1, .compact = true}),
            R"({"a":"\u00e9\u007f\ud83d\ude00","b":[1,2.5,null]})");
  // Compact has no effect on an indented form.
  EXPECT_EQ(dumps(v, {.indent = 2, .compact = true}), dumps(v, {.indent = 2}));
}

TEST(FloatRepr, MatchesPythonLayout) {
  // The pairs around each switch matter most: 1e15 and 0.0001 are written out, while 1e16 and
  // 1e-05 take an exponent. The last literal is odd and above 2^53, where doubles are two apart,
  // so it comes out ending in 68 instead of 67.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.value), c.text);
  }
}

TEST(QuotedForm, WritesValuesAsMessagesShowThem) {
  EXPECT_EQ(quoted(std::string_view("eur")), "'eur'");
  // A text holding a single quote is wrapped in double quotes instead, so the inner quote needs no
  // escape.
  EXPECT_EQ(quoted(std::string_view("it's")), "\"it's\"");
  EXPECT_EQ(quoted(std::string_view("a\nb\\")), "'a\\nb\\\\'");
  EXPECT_EQ(quoted(std::string_view("\x01")), "'\\x01'");
  EXPECT_EQ(quoted(std::string_view("€")), "'€'");
  EXPECT_EQ(quoted_list({"amount_basis", "currency"}), "['amount_basis', 'currency']");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted(parse_json(R"([1, "x", null, true, 2.5, {"k": false}])")),
            "[1, 'x', None, True, 2.5, {'k': False}]");
}

TEST(StandardWriter, Forms) {
  Json v = parse_json(R"({"b": [1, "é😀"], "a": {}, "c": []})");
  EXPECT_EQ(dumps(v), R"({"b": [1, "\u00e9\ud83d\ude00"], "a": {}, "c": []})");
  EXPECT_EQ(dumps(v, {.ensure_ascii = false, .sort_keys = true}), R"({"a": {}, "b": [1, "é😀"], "c": []})");
  // Indenting breaks only filled containers over lines; the empty object and array stay as {} and
  // []. Keys keep their input order because sorting is off.
  EXPECT_EQ(dumps(v, {.ensure_ascii = true, .sort_keys = false, .indent = 2}),
            "{\n  \"b\": [\n    1,\n    \"\\u00e9\\ud83d\\ude00\"\n  ],\n  \"a\": {},\n  \"c\": []\n}");
  // compact_sorted leaves U+007F as a raw byte but escapes U+0001, while the ASCII form on the
  // next line escapes U+007F too.
  EXPECT_EQ(compact_sorted(parse_json(R"({"z": 1.0, "a": "\u007f\u0001"})")), "{\"a\":\"\x7f\\u0001\",\"z\":1.0}");
  EXPECT_EQ(dumps(parse_json(R"("\u007f")")), R"("\u007f")");
}

TEST(Utf8, RefusesIllFormedText) {
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("é€😀"));
  // In order: a byte that never occurs in UTF-8, an overlong NUL, a surrogate, a cut-off
  // three-byte sequence, a code point past U+10FFFF, and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "abc\x80"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
    EXPECT_THROW(dumps(Json(std::string(bad))), EncodingError);
  }
}

// Differential test: Python generates random values and computes what each
// writer must produce; ours must agree byte for byte.
TEST(JsonWriters, AgreeWithPythonOracle) {
  std::string cmd = std::string("python3 ") + ZELEDGE_SOURCE_DIR + "/tests/zeledge/json_oracle.py 20261218 3000";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string line;
  int cases = 0, canonical_cases = 0;
  char buf[65536];
  std::string pending;
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    // fgets returns at most 65535 characters, so a longer line arrives in pieces. They are
    // gathered until the newline, and only then is the line parsed.
    pending += buf;
    if (pending.empty() || pending.back() != '\n') {
      continue;
    }
    // The oracle's own line is read with the library's parser and carries the test input as a
    // string, so an error in parse_json cannot distort the expected texts.
    Json c = Json::parse(pending);
    pending.clear();
    Json v = parse_json(c["input"].get<std::string>());
    ASSERT_EQ(dumps(v), c["dumps"].get<std::string>()) << c["input"];
    ASSERT_EQ(dumps(v, {.ensure_ascii = false, .sort_keys = true}), c["dumps_raw_sorted"].get<std::string>());
    ASSERT_EQ(dumps(v, {.indent = 2}), c["dumps_indent2"].get<std::string>());
    ASSERT_EQ(compact_sorted(v), c["compact_sorted"].get<std::string>());
    // A null here means the value has no canonical form, so canonical_bytes must throw instead of
    // returning something.
    if (c["canonical"].is_null()) {
      EXPECT_THROW(canonical_bytes(v), CanonicalizationError);
    } else {
      ASSERT_EQ(canonical_bytes(v), c["canonical"].get<std::string>()) << c["input"];
      ++canonical_cases;
    }
    ++cases;
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(cases, 3000);
  // This keeps the canonical check from passing emptily if the script marked nearly all values as
  // having no canonical form.
  EXPECT_GT(canonical_cases, 1000);
}

TEST(JsonReader, MemberNamedTwiceIsRefusedWhereAsked) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"amount": "999.00", "currency": "EUR", "amount": "1.00"})",
       "member name 'amount' appears twice in one object at $"},
      {R"({"record": {"a": 1, "b": {"c": 1, "c": 1}}})", "member name 'c' appears twice in one object at $.record.b"},
      {R"({"lines": [{"sku": "A"}, {"sku": "B", "sku": "C"}]})",
       "member name 'sku' appears twice in one object at $.lines[1]"},
      {R"([[], {"\u0061": 1, "a": 2}])", "member name 'a' appears twice in one object at $[1]"},
  };
  for (const Case& c : cases) {
    try {
      parse_json(c.text, ParseOptions{.unique_names = true});
      ADD_FAILURE() << c.text;
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
    // Elsewhere the reader keeps the last value, as before.
    EXPECT_NO_THROW(parse_json(c.text)) << c.text;
  }
  EXPECT_EQ(parse_json(R"({"a": {"x": 1}, "b": {"x": 2}})", ParseOptions{.unique_names = true})["b"]["x"], 2);
}

TEST(JsonReader, IllFormedUtf8IsNamedByItsOffset) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // The offset is that of the byte where the bad sequence starts. In the second text the quote
  // before caf is byte 9, the letters are 10 to 12, and \xc3 is 13.
  const Case cases[] = {
      {"\"\xff\"", 1},
      {"{\"name\": \"caf\xc3\"}", 13},
      {"[\"ok\", \"\xed\xa0\x80\"]", 8},  // a surrogate written as UTF-8
  };
  for (const Case& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), "the text is not valid UTF-8 at byte " + std::to_string(c.offset));
      // The message must itself be valid UTF-8, so it cannot repeat the offending bytes.
      EXPECT_TRUE(is_utf8(e.what()));
    }
  }
  try {
    check_utf8("ab\xc3");
    ADD_FAILURE();
  } catch (const EncodingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the text is not valid UTF-8 at byte 2 (an ill-formed sequence or an unpaired surrogate)");
  }
}

TEST(JsonReader, FloatBeyondDoubleRangeCanBeReadAsAFloat) {
  // With this option both literals become floats instead of errors, and the sign of -2.5e999
  // survives; the plain reader refuses 1e400.
  Json v = parse_json(R"({"a": [1, -2.5e999], "b": 1e400})", ParseOptions{.overflowing_floats = true});
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_TRUE(std::isinf(v["b"].get<double>()));
  EXPECT_LT(v["a"][1].get<double>(), 0);
  EXPECT_EQ(v["a"][0], 1);
}

}  // namespace
}  // namespace zeledge
