// The private key store: one secret per file, one line of text (the stored
// value and a newline). On POSIX systems the stored value is the secret
// itself and the file has mode 0600; on Windows it is KEY_PROTECTED_PREFIX
// and the standard Base64 of the secret's UTF-8 bytes sealed for the current
// user (DPAPI). Holds the model key, the hackathon device seed and
// activation token, and the gate token. A save replaces the file atomically
// (a crash leaves the old secret or the new one, never a torn or empty
// file); a read checks the mode before it reads a byte. Secrets never enter
// an error text. All functions are thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "zeledge/errors.h"

namespace kavzeledge {

inline constexpr const char* KEY_PROTECTED_PREFIX = "KAV-DPAPI-v1:";
inline constexpr const char* KEY_FILE_NOT_0600 = "API_KEY_FILE_NOT_0600";
inline constexpr const char* KEY_NOT_PROTECTED = "Re-enter your model key to protect it for this Windows user.";
inline constexpr const char* KEY_UNLOCK_FAILED = "Windows could not unlock this key for the current user.";
inline constexpr const char* KEY_NOT_BASE64 = "the protected key is not valid Base64";
inline constexpr const char* KEY_NOT_UTF8 = "the key is not UTF-8 text";

// A key file or a secret that cannot be taken: a missing protection prefix,
// bad Base64, text that is not UTF-8.
class KeyFileError : public zeledge::InvalidValueError {
 public:
  using zeledge::InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "KeyFileError"; }
};

// The key file grants some permission to group or others (POSIX); its text
// is KEY_FILE_NOT_0600. Callers keep this one apart: every other failure of
// read_key (this error's base, KeyUnlockError, std::system_error of the file
// layer) means "unreadable or unprotected".
class KeyFileModeError : public KeyFileError {
 public:
  KeyFileModeError() : KeyFileError(KEY_FILE_NOT_0600) {}
};

// The operating system refused to seal or open a secret for this user; the
// text is KEY_UNLOCK_FAILED.
class KeyUnlockError : public std::runtime_error {
 public:
  KeyUnlockError() : std::runtime_error(KEY_UNLOCK_FAILED) {}
};

// Seals bytes for the current user and opens them again. The system's
// protector on Windows; tests supply a stand-in to exercise the protected
// format anywhere. Implementations throw KeyUnlockError on refusal.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  virtual std::string protect(std::string_view plain) const = 0;
  virtual std::string unprotect(std::string_view sealed) const = 0;
};

// The protector of this system: DPAPI for the current user on Windows,
// none (nullptr) elsewhere.
const KeyProtector* system_protector();

// Stores secret at path in this system's form. Throws KeyFileError for a
// secret that is not UTF-8 and std::system_error when the file cannot be
// written (the old file is then untouched).
void write_key(const std::string& path, std::string_view secret);
// The secret stored at path, white space at both ends removed.
std::string read_key(const std::string& path);

// Stores secret at path only when no file is there yet: true when this call
// created it, false when one existed (it is left as it is). The file appears
// whole or not at all, and of racing creators exactly one wins, so a key
// made on first use is never replaced. Throws like write_key.
bool create_key(const std::string& path, std::string_view secret);

// The same with an explicit protector: nullptr is the plain form. The plain
// form checks the mode (POSIX); the protected form requires the prefix.
void write_key(const std::string& path, std::string_view secret, const KeyProtector* protector);
std::string read_key(const std::string& path, const KeyProtector* protector);
bool create_key(const std::string& path, std::string_view secret, const KeyProtector* protector);

}  // namespace kavzeledge
