/*
 * Checks the encoder that gives a JSON value one fixed byte form, so that equal values can be
 * hashed alike. Text passes through parse_json into canonical_bytes, and the result is compared
 * byte for byte with a vector file or a literal. Values the encoder does not take must end in an
 * exception whose message carries the path of the offending value. Ill-formed text is built
 * directly as Json values, and the key comparison is also called on its own.
 */
#include "zeledge/canonical.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zeledge {
namespace {

// Binary mode keeps the bytes as stored, which the byte comparisons need. A file that cannot be
// opened yields an empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string vector_path(const std::string& rel) {
  return std::string(ZELEDGE_SHARED_DIR) + "/vectors/jcs/" + rel;
}

TEST(CanonicalBytes, Rfc8785VectorsInTheSubset) {
  for (const char* name : {"arrays", "french", "unicode", "weird"}) {
    Json v = parse_json(read_file(vector_path(std::string("input/") + name + ".json")));
    EXPECT_EQ(canonical_bytes(v), read_file(vector_path(std::string("output/") + name + ".json"))) << name;
  }
}

TEST(CanonicalBytes, Rfc8785VectorsWithFloatsAreRefusedAtTheirPath) {
  struct Case {
    const char* name;
    // The path ends in a real newline, because the member holding the float is itself named by a
    // newline; path segments are written raw, without escaping.
    const char* path;
  } cases[] = {{"structures", "$.1.\n"}, {"values", "$.numbers[0]"}};
  for (const auto& c : cases) {
    Json v = parse_json(read_file(vector_path(std::string("input/") + c.name + ".json")));
    try {
      canonical_bytes(v);
      FAIL() << c.name << " was encoded";
    } catch (const CanonicalizationError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("floats are not canonicalizable here at ") + c.path +
                                           " — carry monetary/quantitative values as strings or integers");
    }
  }
}

TEST(CanonicalBytes, StructuresVectorWithItsFloatWrittenAsInteger) {
  std::string input = read_file(vector_path("input/structures.json"));
  // The float is the only thing in this vector that the encoder refuses, so writing 56.0 as 56 in
  // the text, before parsing, makes the whole published output reachable.
  auto at = input.find("56.0");
  ASSERT_NE(at, std::string::npos);
  input.replace(at, 4, "56");
  EXPECT_EQ(canonical_bytes(parse_json(input)), read_file(vector_path("output/structures.json")));
}

TEST(CanonicalBytes, EncodesTheSubset) {
  struct Case {
    const char* input;
    const char* bytes;
  } cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"seq": 0, "record_hash": "R", "prev": "P"})", R"({"prev":"P","record_hash":"R","seq":0})"},
      {R"({"z": 1, "é": 2})", "{\"z\":1,\"é\":2}"},
      {"{\"\xef\xac\x81\": 1, \"\xf0\x9f\x98\x80\": 2}", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x81\":1}"},
      {R"({"ab": 1, "a": 2})", R"({"a":2,"ab":1})"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"0", "0"},
      {"-0", "0"},
      {R"("1.0")", R"("1.0")"},
      {R"("\u0000\u001f\b\t\n\f\r\"\\/")", R"("\u0000\u001f\b\t\n\f\r\"\\/")"},
      {"\"\\u007f\\u20ac\"", "\"\x7f\xe2\x82\xac\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_bytes(parse_json(c.input)), c.bytes) << c.input;
  }
  EXPECT_EQ(canonical_bytes(parse_json(R"({"b": 1, "a": [true, null, "x"]})")).size(), 27u);
}

TEST(CanonicalBytes, RefusalsNameTheValueAndItsPath) {
  // The bound is inclusive: 9007199254740991 is encoded, 9007199254740992 is not. Integers too
  // wide for 64 bits must still be reported as integers, not as floats. Of {"b": 1.5, "a": 1e300}
  // the refusal names $.a, so members are visited in key order, not input order.
  const std::string range_tail =
      ": abs(value) > MAX_SAFE_INTEGER (2**53-1); carry 64-bit IDs / nanosecond timestamps / quantities as strings";
  const std::string float_tail = " — carry monetary/quantitative values as strings or integers";
  struct Case {
    const char* input;
    std::string text;
  } cases[] = {
      {"9007199254740992", "integer out of safe range at $" + range_tail},
      {"-9007199254740992", "integer out of safe range at $" + range_tail},
      {"18446744073709551615", "integer out of safe range at $" + range_tail},
      {"99999999999999999999", "integer out of safe range at $" + range_tail},
      {R"({"lines": [{}, {}, {"quantity": 1.0}]})",
       "floats are not canonicalizable here at $.lines[2].quantity" + float_tail},
      {R"({"b": 1.5, "a": 1e300})", "floats are not canonicalizable here at $.a" + float_tail},
      {R"([[0, [99999999999999999999]]])", "integer out of safe range at $[0][1][0]" + range_tail},
  };
  for (const auto& c : cases) {
    try {
      canonical_bytes(parse_json(c.input));
      ADD_FAILURE() << c.input << " was encoded";
    } catch (const CanonicalizationError& e) {
      EXPECT_EQ(e.what(), c.text) << c.input;
    }
  }
}

TEST(CanonicalBytes, IllFormedTextIsAnEncodingErrorNotACanonicalizationError) {
  Json lone_surrogate = std::string("\xed\xa0\x80");  // U+D800 as if it were UTF-8
  Json bad_key = Json::object();
  bad_key[std::string("\xff")] = 1;
  // Three spots for bad UTF-8: a top-level string, a member name and an array element, the last
  // being a lead byte with no continuation.
  for (const Json& v : {lone_surrogate, bad_key, Json::array({"ok", std::string("\xc3")})}) {
    try {
      canonical_bytes(v);
      ADD_FAILURE() << "encoded";
    } catch (const CanonicalizationError&) {
      // This handler stands before the EncodingError one so that a CanonicalizationError is
      // reported even if the two types are related.
      ADD_FAILURE() << "CanonicalizationError";
    } catch (const EncodingError&) {
    }
  }
}

// UTF-16 order differs from byte order only where surrogate pairs meet U+E000 and above: U+1F600
// starts with D83D and sorts before FB01, though its UTF-8 bytes F0.. are greater than EF... Equal
// keys give false, as a strict ordering must.
TEST(CanonicalBytes, KeyOrderIsUtf16CodeUnitOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"a", "b", true},
      {"a", "ab", true},
      {"ab", "a", false},
      {"z", "é", true},
      {"\xf0\x9f\x98\x80", "\xef\xac\x81", true},   // U+1F600 (D83D ...) before U+FB01
      {"\xee\x80\x80", "\xf0\x90\x80\x80", false},  // U+E000 after U+10000
      {"\xed\x9f\xbf", "\xf0\x90\x80\x80", true},   // U+D7FF before U+10000
      {"x", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_key_less(c.a, c.b), c.less) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zeledge
