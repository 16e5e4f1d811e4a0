/*
 * Reads files under identity checks and wraps the few descriptor calls that go with them.
 * guarded_read looks at the path, opens it, compares the descriptor with that first look, reads,
 * then compares both again; a mismatch or failure at one of these steps gives nothing. OpenFile
 * and read_stdin share the bounded loop of read_fd but make no identity comparison.
 */
#include "platform/guarded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/stream.h"

namespace platform {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  // Whole nanoseconds let two changes within one second differ: 2 s and 5 ns become 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool single_file(const struct stat& st, std::int64_t max_size) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 1 && st.st_size <= max_size;
}

std::optional<std::string> read_fd(int fd, std::size_t max_bytes) {
  std::string out;
  char chunk[8192];
  while (out.size() <= max_bytes) {
    // Asks for at most one byte beyond the limit, so a caller can tell too large from just full:
    // with max_bytes 10 an endless source stops at 11 bytes.
    std::size_t want = std::min(sizeof chunk, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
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

 private:
  int fd_;
};

}  // namespace

std::optional<FileIdentity> single_file_identity(const std::string& path, std::int64_t max_size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !single_file(st, max_size)) {
    return std::nullopt;
  }
  return identity_of(st);
}

bool entry_or_link_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> guarded_read(const std::string& path, std::int64_t max_size) {
  std::optional<FileIdentity> seen = single_file_identity(path, max_size);
  if (!seen) {
    return std::nullopt;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  struct stat st {};
  // Ties the descriptor to the file seen by lstat; a file swapped in between the look and the open
  // has another identity.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != *seen) {
    return std::nullopt;
  }
  // The cast cannot meet a negative max_size: single_file already required 1 <= size <= max_size.
  std::optional<std::string> bytes = read_fd(fd.get(), static_cast<std::size_t>(max_size));
  if (!bytes || bytes->size() > static_cast<std::size_t>(max_size)) {
    return std::nullopt;
  }
  if (::fstat(fd.get(), &st) != 0 || identity_of(st) != *seen) {
    return std::nullopt;
  }
  // The descriptor stays on the old file when another is renamed over the path, so the path itself
  // is looked at again.
  std::optional<FileIdentity> after = single_file_identity(path, max_size);
  if (!after || *after != *seen) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<OpenFile> OpenFile::open_regular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<std::string> OpenFile::read_all(std::size_t max_bytes) const {
  return read_fd(fd_, max_bytes);
}

std::optional<std::string> read_stdin(std::size_t max_bytes) {
  return read_fd(STDIN_FILENO, max_bytes);
}

bool write_stdout(const std::string& text) {
  return write_all(STDOUT_FILENO, text);
}

}  // namespace platform
