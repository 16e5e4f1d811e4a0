#include "zeledge/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"

namespace zeledge {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

[[noreturn]] void fail_io(const std::string& what, int err) {
  throw IdentityError(std::string(DEVICE_KEY_IO) + ":" + what + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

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
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    fail_io("open " + path.string(), errno);
  }
  Fd fd(raw);
  if (fix_mode && ::fchmod(fd.get(), 0600) != 0) {
    fail_io("chmod " + path.string(), errno);
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_io("read " + path.string(), errno);
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_KEY_FILE_BYTES) {
      throw IdentityError(std::string(DEVICE_KEY_INVALID));
    }
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) {
    ++begin;
  }
  while (end > begin && is_space(text[end - 1])) {
    --end;
  }
  std::string_view hex(text.data() + begin, end - begin);
  if (hex.size() != 64) {
    throw IdentityError(std::string(DEVICE_KEY_INVALID));
  }
  try {
    return platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw IdentityError(std::string(DEVICE_KEY_INVALID));
  }
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_io("write " + path.string(), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts tmp at target only if target does not exist. False when it does.
bool place_exclusively(const fs::path& tmp, const fs::path& target) {
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    return true;
  }
  int err = errno;
  if (err == EEXIST) {
    return false;
  }
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // File systems without hard links: a rename that refuses to replace.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    err = errno;
    if (err == EEXIST) {
      return false;
    }
  }
  fail_io("link " + target.string(), err);
}

// Writes a fresh seed next to the key file and links it into place, so the
// key file appears whole or not at all, and only the first of several racing
// creators wins. The losers simply read the winner's key.
void create_key(const fs::path& dir, const fs::path& key_path) {
  std::string content = platform::to_hex(platform::random_bytes(32)) + "\n";
  fs::path tmp = dir / (".device.key.tmp-" + platform::to_hex(platform::random_bytes(8)));
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) {
    fail_io("open " + tmp.string(), errno);
  }
  try {
    Fd fd(raw);
    if (::fchmod(fd.get(), 0600) != 0) {
      fail_io("chmod " + tmp.string(), errno);
    }
    write_all(fd.get(), content, tmp);
    if (::fsync(fd.get()) != 0) {
      fail_io("fsync " + tmp.string(), errno);
    }
    if (::close(fd.release()) != 0) {
      fail_io("close " + tmp.string(), errno);
    }
    place_exclusively(tmp, key_path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());
  try {
    platform::fsync_dir(dir.string());
  } catch (const std::system_error& e) {
    fail_io("fsync " + dir.string(), e.code().value());
  }
}

}  // namespace

std::optional<DeviceIdentity> load_or_create(const fs::path& data_dir) {
  if (!ed25519_available()) {
    return std::nullopt;
  }
  fs::path key_path = data_dir / DEVICE_KEY_FILE;
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      fail_io("stat " + key_path.string(), errno);
    }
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
    create_key(data_dir, key_path);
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
