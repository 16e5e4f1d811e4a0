// Hashing, MACs, random bytes, Ed25519 and the text codings of bytes, all on
// OpenSSL 3. Stateless and thread-safe; failures of OpenSSL itself throw
// std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
// SHA-256 over a domain prefix followed directly by data, as lower-case hex.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::string_view domain, std::string_view data);

// Incremental SHA-256 for hashing large inputs piecewise.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest finish();

 private:
  void* ctx_;
};

// SHA3-256 (FIPS 202) of data.
Digest sha3_256(std::string_view data);

Digest hmac_sha256(std::string_view key, std::string_view data);
// Constant-time comparison of two byte strings.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string random_bytes(std::size_t n);
// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

std::string to_hex(std::string_view bytes);
std::string to_hex(const Digest& digest);
// Throws std::invalid_argument for odd length or a non-hex digit.
std::string from_hex(std::string_view hex);
bool is_lower_hex(std::string_view text, std::size_t length);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Throws std::invalid_argument on bad input.
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

// Ed25519 from a 32-byte seed.
struct Ed25519 {
  // 32-byte public key of the seed.
  static std::string public_key(std::string_view seed);
  // 64-byte signature.
  static std::string sign(std::string_view seed, std::string_view message);
  static bool verify(std::string_view public_key, std::string_view message, std::string_view signature);
};

inline std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace platform
