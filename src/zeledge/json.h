// The one JSON layer: an order-preserving value type, one reader with clear
// errors, and the byte-exact writers every other module uses. Callers never
// hand-format JSON. All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"

namespace zeledge {

// Members keep their insertion order; integers, floats and booleans stay
// distinct kinds.
using Json = nlohmann::ordered_json;

// Text that is not JSON.
class JsonParseError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::JSON_DECODE; }
};

// Deepest nesting the reader accepts; deeper text is refused, not recursed.
inline constexpr int MAX_JSON_DEPTH = 1000;

struct ParseOptions {
  // Refuse an object that names a member twice. Wherever the text's bytes
  // are hashed or kept, a second value for one name is ambiguous: a person
  // reading the text sees one value, the reader keeps the other.
  bool unique_names = false;
  // Read a float literal beyond the range of a double as an infinite float
  // rather than refusing the text, so that a check of the value can say
  // where the float stands (the canonical encoder's float refusal).
  bool overflowing_floats = false;
};

// Reads one JSON text. An integer literal too large for 64 bits stays an
// integer (see is_big_integer) rather than turning into a float, so later
// checks refuse it as an integer. A float literal beyond the range of a
// double is refused unless options say otherwise. Text that is not UTF-8 is refused with the offset of the first bad
// byte. Throws JsonParseError.
Json parse_json(std::string_view text, const ParseOptions& options = {});

// True for an integer literal that did not fit in 64 bits.
bool is_big_integer(const Json& value);
// Its decimal text, as written in the input.
std::string big_integer_text(const Json& value);
Json make_big_integer(std::string digits);

// The name of a value's kind as messages write it: "str", "int", "float",
// "bool", "NoneType", "list", "dict".
const char* type_name(const Json& value);

// The standard writer: separators ", " and ": " on one line; with indent >= 0,
// one member per line indented by that many blanks and "," at line ends.
// Floats in shortest round-trip form, positional with at least one fraction
// digit when the decimal exponent lies in [-4, 16), exponent form otherwise
// (1.0, 0.0001, 1e-05, 1e+16).
struct DumpOptions {
  bool ensure_ascii = true;  // \uXXXX for everything outside ' '..'~'
  bool sort_keys = false;    // code-point order
  int indent = -1;
  bool compact = false;  // "," and ":" with no blanks (indent < 0 only)
};
std::string dumps(const Json& value, const DumpOptions& options = {});

// Compact sorted JSON: "," and ":" separators, keys by code point, non-ASCII
// written directly.
std::string compact_sorted(const Json& value);

// Shortest text that reads back to the same double: 1.0, 0.5, 1e-05, 1e+16.
std::string float_repr(double value);

// The quoted form used in messages: 'text', ['a', 'b'], 12, True, None.
std::string quoted(const Json& value);
std::string quoted(std::string_view text);
std::string quoted_list(const std::vector<std::string>& names);

// Throws EncodingError unless text is well-formed UTF-8 (no surrogates); the
// message gives the offset of the first bad byte.
void check_utf8(std::string_view text);
bool is_utf8(std::string_view text);
// The offset of the first byte that starts no well-formed character, if any.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

}  // namespace zeledge
