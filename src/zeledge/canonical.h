// Canonical JSON bytes: RFC 8785 restricted to null, booleans, strings,
// safe integers, arrays and objects. Every hash and signature in the system
// is taken over these bytes. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zeledge/json.h"

namespace zeledge {

inline constexpr std::string_view JCS_CANON_VERSION = "1";
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;  // 2^53 - 1

// A value that cannot be encoded deterministically.
class CanonicalizationError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::CANONICALIZATION; }
};

// The canonical UTF-8 encoding of value. Throws CanonicalizationError, or
// EncodingError for text that is not valid UTF-8.
std::string canonical_bytes(const Json& value);
// Appends the encoding to out (for hashing a domain prefix plus the bytes).
void append_canonical_bytes(std::string& out, const Json& value);

// True when key a sorts before key b by UTF-16 code units. Both valid UTF-8.
bool utf16_key_less(std::string_view a, std::string_view b);

}  // namespace zeledge
