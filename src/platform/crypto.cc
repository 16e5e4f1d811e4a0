/*
 * Wraps OpenSSL's digests, HMAC, random generator and Ed25519, and converts bytes to and from hex
 * and base64. The one-shot digest functions reuse a per-thread context, while Sha256 owns its own
 * context, fed by update and closed by one finish. Key and context handles sit in unique_ptrs
 * inside the Ed25519 functions, so they are released on a throw as well. Malformed text or a seed
 * of the wrong size raises std::invalid_argument, whereas an OpenSSL failure goes through fail as
 * std::runtime_error. The public base64 functions differ only in the alphabet and padding flag
 * they hand to one shared encoder and decoder.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace platform {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Lets unique_ptr release the key through OpenSSL's own free function, also when fail throws
// halfway through an operation.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A character's position is its 6-bit value. The two alphabets differ only at 62 and 63, where the
// URL form avoids '+' and '/'.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit characters; a tail of one or two bytes gives
// two or three. The single byte 0x4D splits into 19 and 16, so it becomes "TQ", or "TQ==" with
// pad.
std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter because char may be signed: a byte of 0x80 or above would otherwise
    // sign-extend and overwrite its neighbours' bits.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) {
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
    }
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(v >> 6) & 63];
    }
    if (pad) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

// Strict inverse of b64_encode: whitespace, a character of the other alphabet, missing padding and
// stray bits are all refused, so a byte string has just one accepted text per variant.
std::string b64_decode(std::string_view in, const char* alphabet, bool padded) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int k = 0; k < 64; ++k) {
    table[static_cast<unsigned char>(alphabet[k])] = k;
  }
  if (padded) {
    if (in.size() % 4 != 0) {
      throw std::invalid_argument("base64 text length is not a multiple of 4");
    }
    std::size_t pads = 0;
    // Strips at most two '='. Any further one stays in the text and is refused below as outside
    // the alphabet, so "A===" throws.
    while (pads < 2 && in.size() > pads && in[in.size() - 1 - pads] == '=') {
      ++pads;
    }
    in.remove_suffix(pads);
  }
  // One character left over after whole groups carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) {
    throw std::invalid_argument("base64 text has a bad length");
  }
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      throw std::invalid_argument("base64 text holds a character outside its alphabet");
    }
    // Old bits are shifted out of the top of acc harmlessly: at most 12 are pending at once, and
    // only those are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero. "TQ" decodes to 0x4D, but "TR" would
  // give the same byte with 0001 left over, so it throws.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    throw std::invalid_argument("base64 text has non-zero padding bits");
  }
  return out;
}

Pkey private_key(std::string_view seed) {
  if (seed.size() != 32) {
    throw std::invalid_argument("an Ed25519 seed is 32 bytes");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) {
    fail("Ed25519 private key");
  }
  return key;
}

}  // namespace

namespace {

// One fetched digest and one context per thread: fetching and allocating on
// every call costs more than hashing a Merkle node.
Digest sha256_parts(std::string_view a, std::string_view b) {
  // Initialised once for the process and kept. If the fetch fails, the null stays and each later
  // call throws.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  Digest d;
  unsigned int len = 0;
  // The init restarts the thread's context, discarding whatever an earlier call left in it, even
  // one that failed midway.
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      (!b.empty() && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) {
    fail("SHA-256");
  }
  return d;
}

}  // namespace

Digest sha256(std::string_view data) {
  return sha256_parts(data, {});
}

std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}

// Equals the hash of both parts joined, with no separator or length between them: ("ab", "c")
// gives the hash of "abc".
std::string sha256_hex(std::string_view domain, std::string_view data) {
  return to_hex(sha256_parts(domain, data));
}

Digest sha3_256(std::string_view data) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  Digest d;
  unsigned int len = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) {
    fail("SHA3-256");
  }
  return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A constructor that throws gets no destructor call, so the context is freed here first; freeing
  // null does nothing.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    fail("SHA-256 init");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    fail("SHA-256 update");
  }
}

// Ends the computation. The context takes no more data afterwards and the class has no way to
// restart it, so call this once, after the last update.
Digest Sha256::finish() {
  Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len) != 1) {
    fail("SHA-256 final");
  }
  return d;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d;
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), d.data(), &len) ==
      nullptr) {
    fail("HMAC-SHA-256");
  }
  return d;
}

// Unequal lengths return at once, so only the contents are compared in constant time, not the
// length. Two empty strings are equal.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A failed generator throws, so the zero-filled buffer is not handed out as random. For n of 0
  // the generator is not asked.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    fail("random bytes");
  }
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the variant,
  // binary 10. So 0xF3 in byte 6 becomes 0x43, and 0xFF in byte 8 becomes 0xBF; the other 122 bits
  // stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string to_hex(std::string_view in) {
  static const char* digits = "0123456789abcdef";
  std::string out(in.size() * 2, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Unsigned, so that the shift gives an index from 0 to 15 even for bytes of 0x80 and above.
    auto c = static_cast<unsigned char>(in[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 0xF];
  }
  return out;
}

std::string to_hex(const Digest& digest) {
  return to_hex(as_view(digest));
}

// Takes digits of either case, so passing the result back through to_hex normalises to lower case.
// Empty text gives an empty string.
std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("hex text has an odd length");
  }
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      throw std::invalid_argument("hex text holds a non-hex digit");
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// The length counts characters, not bytes; upper-case digits are refused, unlike in from_hex.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  return b64_encode(bytes, B64, true);
}
std::string base64url_encode(std::string_view bytes) {
  return b64_encode(bytes, B64URL, false);
}
std::string base64_decode(std::string_view text) {
  return b64_decode(text, B64, true);
}
// Expects no padding: a '=' is outside the alphabet and throws.
std::string base64url_decode(std::string_view text) {
  return b64_decode(text, B64URL, false);
}

std::string Ed25519::public_key(std::string_view seed) {
  Pkey key = private_key(seed);
  std::string out(32, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    fail("Ed25519 public key");
  }
  return out;
}

std::string Ed25519::sign(std::string_view seed, std::string_view message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then accepts the
  // message only in one call, not piecewise.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) !=
          1) {
    fail("Ed25519 sign");
  }
  return sig;
}

// Wrong sizes, a key OpenSSL rejects and a signature that does not match all return false. Only a
// failure to set up the check throws.
bool Ed25519::verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!key) {
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    fail("Ed25519 verify init");
  }
  // The result can also be negative on error, so it is compared with 1 rather than used as a truth
  // value.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace platform
