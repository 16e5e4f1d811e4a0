/*
 * Turns a secret into its stored text and back, and moves that text to and from a file. The
 * protector argument picks the form for the whole call: nullptr means plain text, anything else
 * means sealed, and the overloads without it use system_protector(). A file has to be read in the
 * form it was written in, because the plain reader returns the text without looking for a prefix.
 */
#include "kavzeledge/private_store.h"

#include <stdexcept>

#include "platform/crypto.h"
#include "platform/dpapi.h"
#include "platform/file.h"
#include "zeledge/json.h"
#include "zeledge/text.h"

namespace kavzeledge {

namespace {

// Group and other permission bits: any of them makes a key file public.
constexpr mode_t NOT_OWNER_BITS = 0077;

// Turns the platform's error into KeyUnlockError, the one refusal that KeyProtector promises its
// callers.
class DpapiProtector : public KeyProtector {
 public:
  std::string protect(std::string_view plain) const override {
    try {
      return platform::dpapi_protect(plain);
    } catch (const platform::DpapiError&) {
      throw KeyUnlockError();
    }
  }
  std::string unprotect(std::string_view sealed) const override {
    try {
      return platform::dpapi_unprotect(sealed);
    } catch (const platform::DpapiError&) {
      throw KeyUnlockError();
    }
  }
};

// Runs before the file is touched, so a secret that is refused here leaves an existing file as it
// was.
std::string stored_form(std::string_view secret, const KeyProtector* protector) {
  if (!zeledge::is_utf8(secret)) {
    throw KeyFileError(KEY_NOT_UTF8);
  }
  if (protector == nullptr) {
    return std::string(secret);
  }
  return std::string(KEY_PROTECTED_PREFIX) + platform::base64_encode(protector->protect(secret));
}

std::string open_protected(std::string_view text, const KeyProtector& protector) {
  std::string_view prefix = KEY_PROTECTED_PREFIX;
  if (text.substr(0, prefix.size()) != prefix) {
    throw KeyFileError(KEY_NOT_PROTECTED);
  }
  std::string sealed;
  try {
    sealed = platform::base64_decode(text.substr(prefix.size()));
  } catch (const std::invalid_argument&) {
    throw KeyFileError(KEY_NOT_BASE64);
  }
  std::string plain = protector.unprotect(sealed);
  // Sealed bytes need not be text, so the UTF-8 rule is checked again after opening.
  if (!zeledge::is_utf8(plain)) {
    throw KeyFileError(KEY_NOT_UTF8);
  }
  return plain;
}

}  // namespace

const KeyProtector* system_protector() {
  if (!platform::dpapi_available()) {
    return nullptr;
  }
  // Built once, on first use, and kept until the program ends; callers borrow the pointer and must
  // not delete it.
  static const DpapiProtector protector;
  return &protector;
}

void write_key(const std::string& path, std::string_view secret, const KeyProtector* protector) {
  // A fresh sibling of mode 0600 renamed over the old file: an existing file
  // of a wider mode is replaced, never truncated in place.
  platform::write_atomic(path, stored_form(secret, protector) + "\n", 0600);
}

std::string read_key(const std::string& path, const KeyProtector* protector) {
  std::string raw;
  if (protector == nullptr) {
    platform::GuardedRead read = platform::read_file_unless_mode(path, NOT_OWNER_BITS);
    if (!read.content) {
      throw KeyFileModeError();
    }
    raw = std::move(*read.content);
  } else {
    raw = platform::read_file(path);
  }
  if (!zeledge::is_utf8(raw)) {
    throw KeyFileError(KEY_NOT_UTF8);
  }
  // Drops the newline that write_key() adds. A plain secret also loses its own outer white space
  // here, while a sealed one keeps it, since only the Base64 text around it is stripped.
  std::string_view text = zeledge::strip_space(raw);
  if (protector == nullptr) {
    return std::string(text);
  }
  return open_protected(text, *protector);
}

bool create_key(const std::string& path, std::string_view secret, const KeyProtector* protector) {
  return platform::create_exclusive(path, stored_form(secret, protector) + "\n", 0600);
}

bool create_key(const std::string& path, std::string_view secret) {
  return create_key(path, secret, system_protector());
}

void write_key(const std::string& path, std::string_view secret) {
  write_key(path, secret, system_protector());
}

std::string read_key(const std::string& path) {
  return read_key(path, system_protector());
}

}  // namespace kavzeledge
