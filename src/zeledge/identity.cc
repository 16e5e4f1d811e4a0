#include "zeledge/identity.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/text.h"

namespace zeledge {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

[[noreturn]] void fail_io(const std::string& what, int err) {
  throw IdentityError(std::string(DEVICE_KEY_IO) + ":" + what + ": " + std::strerror(err));
}

bool ed25519_available() {
  try {
    platform::Ed25519::public_key(std::string(32, '\x01'));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The seed held in path; optionally tightens the file's mode first.
std::string read_seed(const fs::path& path, bool fix_mode) {
  std::string text;
  try {
    if (fix_mode) {
      platform::set_mode(path.string(), 0600);
    }
    // A key file is 65 bytes; anything far larger is not one, and is not read.
    if (platform::file_size(path.string()) > static_cast<std::int64_t>(MAX_KEY_FILE_BYTES)) {
      throw IdentityError(std::string(DEVICE_KEY_INVALID));
    }
    text = platform::read_file(path.string());
  } catch (const std::system_error& e) {
    fail_io("read " + path.string(), e.code().value());
  }
  std::string_view hex = strip_space(text);
  if (hex.size() != 64) {
    throw IdentityError(std::string(DEVICE_KEY_INVALID));
  }
  try {
    return platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw IdentityError(std::string(DEVICE_KEY_INVALID));
  }
}

// A fresh seed appears in the key file whole or not at all, and only the
// first of several racing creators wins; the losers read the winner's key.
void create_key(const fs::path& key_path) {
  std::string content = platform::to_hex(platform::random_bytes(32)) + "\n";
  try {
    platform::create_exclusive(key_path.string(), content, 0600);
  } catch (const std::system_error& e) {
    fail_io("create " + key_path.string(), e.code().value());
  }
}

}  // namespace

std::optional<DeviceIdentity> load_or_create(const fs::path& data_dir) {
  if (!ed25519_available()) {
    return std::nullopt;
  }
  fs::path key_path = data_dir / DEVICE_KEY_FILE;
  bool key_exists = false;
  try {
    key_exists = platform::entry_exists(key_path.string());
  } catch (const std::system_error& e) {
    fail_io("stat " + key_path.string(), e.code().value());
  }
  if (!key_exists) {
    std::error_code ec;
    bool made_dir = !fs::exists(data_dir, ec);
    try {
      platform::make_dirs(data_dir.string(), 0700);
      if (made_dir) {
        // The new folder's own name must survive a crash, or the key goes with it.
        fs::path full = fs::absolute(data_dir, ec).lexically_normal();
        if (full.filename().empty()) {
          full = full.parent_path();
        }
        if (!ec && full.has_parent_path()) {
          platform::fsync_dir(full.parent_path().string());
        }
      }
    } catch (const std::system_error& e) {
      fail_io("mkdir " + data_dir.string(), e.code().value());
    }
    create_key(key_path);
  }
  std::string seed = read_seed(key_path, true);
  std::string public_hex = platform::to_hex(platform::Ed25519::public_key(seed));
  DeviceIdentity identity;
  identity.seed_path = key_path;
  identity.public_hex = public_hex;
  identity.signer = [key_path, public_hex](std::string_view message) {
    std::string current = read_seed(key_path, false);
    // A replaced key file must not make signatures the public key does not verify.
    if (platform::to_hex(platform::Ed25519::public_key(current)) != public_hex) {
      throw IdentityError(std::string(DEVICE_KEY_CHANGED));
    }
    return platform::Ed25519::sign(current, message);
  };
  return identity;
}

}  // namespace zeledge
