// The installation's own Ed25519 device key. The seed lives in the data
// directory's "device.key" (mode 0600) and never leaves this module: callers
// get the public key and a function that signs. load_or_create may race with
// another process on the same directory; both end with the one key on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"

namespace zeledge {

inline constexpr std::string_view DEVICE_KEY_FILE = "device.key";

// A key file that cannot be read or does not hold a 32-byte seed, or a key
// that changed under a running identity. Its text is a code, optionally
// followed by ":" and a detail.
class IdentityError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::IDENTITY; }
};

inline constexpr std::string_view DEVICE_KEY_INVALID = "DEVICE_KEY_INVALID";
inline constexpr std::string_view DEVICE_KEY_IO = "DEVICE_KEY_IO";
inline constexpr std::string_view DEVICE_KEY_CHANGED = "DEVICE_KEY_CHANGED";

// Signs a message; returns the 64-byte Ed25519 signature.
using SignFunction = std::function<std::string(std::string_view message)>;

// Anything that holds an Ed25519 key has this shape: the device key made by
// load_or_create, or a key kept elsewhere (seed_path then empty).
struct DeviceIdentity {
  std::filesystem::path seed_path;
  std::string public_hex;  // raw 32-byte public key, 64 lower-case hex digits
  SignFunction signer;
};

// The device identity of data_dir, creating the directory (mode 0700) and
// the key on first run. Nothing when this machine has no Ed25519 facility.
// The signer reads the seed from the file at each call and refuses
// (DEVICE_KEY_CHANGED) when it no longer belongs to public_hex.
// Throws IdentityError for an unreadable or malformed key file.
std::optional<DeviceIdentity> load_or_create(const std::filesystem::path& data_dir);

}  // namespace zeledge
