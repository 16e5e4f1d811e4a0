/*
 * Reads, replaces, appends to and locks files through POSIX calls; a failed call usually surfaces
 * as std::system_error with its errno and the path. Whole-file writers prepare a temporary file,
 * force it to disk, give it the final name and then sync the folder, so readers see old or new
 * content but not a mixture. Writes and syncs pass through counters that a FaultScope can make
 * fail: a handle looks up its scope when it is opened and shares that state from then on. The
 * scope list is global to the process and guarded by its own mutex, with each scope's plan and
 * counters under another.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/crypto.h"

namespace platform {

namespace detail {
// Owned jointly by a scope and the handles opened under it, so it outlives whichever goes first.
// mu guards the plan and both counters; folder is const and is read without it.
struct FaultState {
  explicit FaultState(std::string f) : folder(std::move(f)) {}
  const std::string folder;
  std::mutex mu;
  std::optional<FaultPlan> plan;
  std::int64_t writes = 0;
  std::int64_t syncs = 0;
};
}  // namespace detail

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}
[[noreturn]] void fail_errno(const std::string& what) {
  fail(errno, what);
}

using Faults = std::shared_ptr<detail::FaultState>;

// The live scopes, oldest first.
struct ScopeList {
  std::mutex mu;
  std::vector<Faults> scopes;
  // Mirrors scopes.size() so that faults_for can return without taking the mutex while no scope
  // exists.
  std::atomic<std::size_t> live{0};
};

ScopeList& scope_list() {
  static ScopeList list;
  return list;
}

// A textual test that must end on a path component: "/a/b" holds "/a/b" and "/a/b/c" but not
// "/a/bc". Links and ".." are not resolved, so path and folder must be spelled alike.
bool inside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// The state a handle opened on path takes: the innermost live scope holding
// path, or none.
Faults faults_for(const std::string& path) {
  ScopeList& list = scope_list();
  if (list.live.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(list.mu);
  Faults best;
  for (const Faults& scope : list.scopes) {
    // The longest folder wins, and >= lets the newer of two scopes on the same folder replace the
    // older.
    if (inside(path, scope->folder) && (!best || scope->folder.size() >= best->folder.size())) {
      best = scope;
    }
  }
  return best;
}

// Counts one call of op on a handle; returns the errno to fail it with, or 0.
int take_fault(const Faults& faults, FaultOp op) {
  if (!faults) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(faults->mu);
  // Counts even with no plan set, so a run without faults can tell through count how many calls
  // there are to fail.
  std::int64_t n = op == FaultOp::write ? ++faults->writes : ++faults->syncs;
  if (!faults->plan || faults->plan->op != op) {
    return 0;
  }
  // With k = 3 the third call fails and the fourth succeeds; a persistent plan fails the fourth
  // and later ones too.
  if (n == faults->plan->k || (faults->plan->persistent && n > faults->plan->k)) {
    return faults->plan->error;
  }
  return 0;
}

// The kernel may accept fewer bytes than asked or be interrupted by a signal, so this loops until
// nothing is left. On a throw, part of the data may already be in the file.
void write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno("write " + path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// write_all behind the handle's planned faults.
void write_counted(int fd, std::string_view data, const std::string& path, const Faults& faults) {
  if (int err = take_fault(faults, FaultOp::write)) {
    // A short write: half the bytes land, then the disk gives up.
    std::size_t half = data.size() / 2;
    if (half > 0) {
      [[maybe_unused]] ssize_t ignored = ::write(fd, data.data(), half);
    }
    fail(err, "write " + path);
  }
  write_all(fd, data, path);
}

// data_only selects fdatasync, which may skip metadata such as timestamps but still forces a
// changed file size.
void sync_fd(int fd, bool data_only, const std::string& path, const Faults& faults) {
  if (int err = take_fault(faults, FaultOp::sync)) {
    fail(err, "sync " + path);
  }
  int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  if (rc != 0) {
    fail_errno("sync " + path);
  }
}

// Sole owner of a descriptor. The destructor ignores a failed close, so writers call close
// themselves before relying on the data.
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
  // Closes and reports a failed close (it can carry a deferred write error).
  void close(const std::string& path) {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the number a second time when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) {
      fail_errno("close " + path);
    }
  }

 private:
  int fd_;
};

// Adds close-on-exec to each open, so child programs do not inherit the descriptor, and retries
// when a signal interrupts.
int open_or_throw(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail_errno("open " + path);
  }
  return fd;
}

}  // namespace

// Affects only handles opened from now on; one opened earlier keeps the state it found then.
FaultScope::FaultScope(const std::string& folder) : state_(std::make_shared<detail::FaultState>(folder)) {
  ScopeList& list = scope_list();
  std::lock_guard<std::mutex> lock(list.mu);
  list.scopes.push_back(state_);
  list.live.store(list.scopes.size(), std::memory_order_release);
}

FaultScope::~FaultScope() {
  // Handles still open keep the state; without a plan it fails nothing.
  clear();
  ScopeList& list = scope_list();
  std::lock_guard<std::mutex> lock(list.mu);
  list.scopes.erase(std::remove(list.scopes.begin(), list.scopes.end(), state_), list.scopes.end());
  list.live.store(list.scopes.size(), std::memory_order_release);
}

// Restarts both counters, so the plan's k counts from this call and not from the opening of the
// scope.
void FaultScope::inject(const FaultPlan& plan) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->plan = plan;
  state_->writes = 0;
  state_->syncs = 0;
}

void FaultScope::clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->plan.reset();
  state_->writes = 0;
  state_->syncs = 0;
}

std::int64_t FaultScope::count(FaultOp op) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return op == FaultOp::write ? state_->writes : state_->syncs;
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

// Any failure counts as absent, including a folder that may not be searched. Links are followed,
// so a dangling one is absent too.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Stricter than file_exists: only ENOENT means absent, and other errors throw, so an unreadable
// folder is not mistaken for a missing entry.
bool entry_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    fail_errno("stat " + path);
  }
  return false;
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fail_errno("stat " + path);
  }
  return st.st_size;
}

// Only a missing file gives nullopt; an empty one gives an empty string, and other failures throw.
std::optional<std::string> read_file_if_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    fail_errno("open " + path);
  }
  Fd guard(fd);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno("read " + path);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::string read_all(int fd, const std::string& path) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno("read " + path);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

GuardedRead read_file_unless_mode(const std::string& path, mode_t refuse_bits) {
  Fd fd(open_or_throw(path, O_RDONLY));
  struct stat st;
  // The mode is taken from the open descriptor, so it belongs to the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    fail_errno("stat " + path);
  }
  GuardedRead out;
  out.mode = st.st_mode & 07777;
  if ((out.mode & refuse_bits) == 0) {
    out.content = read_all(fd.get(), path);
  }
  return out;
}

// Returns nullopt for a missing path, a final symbolic link, anything but a regular file, and
// content above max_bytes; other failures throw. Exactly max_bytes is accepted.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: a pipe put in place of the file must not hang the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      return std::nullopt;
    }
    fail_errno("open " + path);
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    fail_errno("stat " + path);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string data = read_all(fd.get(), path);
  // Checked again because the file can grow between fstat and the end of the read.
  if (data.size() > max_bytes) {
    return std::nullopt;
  }
  return data;
}

std::string read_file(const std::string& path) {
  auto data = read_file_if_exists(path);
  if (!data) {
    fail(ENOENT, "open " + path);
  }
  return std::move(*data);
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/" and "a" gives ".". A trailing slash
// counts as a separator, so "a/b/" gives "a/b".
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// Creates missing parents first, by recursion that stops at an existing folder, "." or "/". The
// umask still narrows mode.
void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty() || file_exists(path)) {
    return;
  }
  std::string parent = parent_dir(path);
  if (parent != path && parent != "." && parent != "/") {
    make_dirs(parent, mode);
  }
  // EEXIST is accepted because another process may create the folder after the check above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    fail_errno("mkdir " + path);
  }
}

void set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    fail_errno("chmod " + path);
  }
}

mode_t file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fail_errno("stat " + path);
  }
  return st.st_mode & 07777;
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_errno("unlink " + path);
  }
}

// Forces the folder's own entries to disk; without this a new or renamed file can lose its name in
// a crash although its content was synced.
void fsync_dir(const std::string& dir) {
  Fd fd(open_or_throw(dir, O_RDONLY | O_DIRECTORY));
  sync_fd(fd.get(), false, dir, faults_for(dir));
}

// The temporary name sits beside path, so the rename stays within one file system and replaces the
// target in one step. If the final folder sync throws, the new content is already in place.
void write_atomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-" + to_hex(random_bytes(6));
  try {
    Fd fd(open_or_throw(tmp, O_WRONLY | O_CREAT | O_EXCL, mode));
    const Faults faults = faults_for(tmp);
    // The umask may have narrowed the mode; a wider one is never wanted.
    if (::fchmod(fd.get(), mode) != 0) {
      fail_errno("chmod " + tmp);
    }
    write_counted(fd.get(), data, tmp, faults);
    // Must precede the rename: otherwise a crash could leave the final name on content that never
    // reached the disk.
    sync_fd(fd.get(), false, tmp, faults);
    fd.close(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      fail_errno("rename " + tmp);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  fsync_dir(parent_dir(path));
}

// Keeps the first length bytes by copying them to temp_path and renaming that over path. temp_path
// must be on the same file system; a leftover file there is overwritten, and it is removed on
// failure.
void truncate_atomic(const std::string& path, std::int64_t length, const std::string& temp_path, mode_t mode) {
  try {
    Fd in(open_or_throw(path, O_RDONLY));
    Fd out(open_or_throw(temp_path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    const Faults faults = faults_for(temp_path);
    if (::fchmod(out.get(), mode) != 0) {
      fail_errno("chmod " + temp_path);
    }
    std::string buf(1 << 20, '\0');
    std::int64_t left = length;
    while (left > 0) {
      // Caps each read at the 1 MiB buffer: a length of 2.5 MiB asks for 1, 1 and then 0.5 MiB
      // when reads come back full.
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
      ssize_t n = ::read(in.get(), buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail_errno("read " + path);
      }
      if (n == 0) {
        // Throwing here leaves the original in place, since the rename has not yet happened.
        fail(EIO, "read " + path + ": file is shorter than expected");
      }
      write_counted(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), temp_path, faults);
      left -= n;
    }
    sync_fd(out.get(), false, temp_path, faults);
    out.close(temp_path);
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
      fail_errno("rename " + temp_path);
    }
  } catch (...) {
    ::unlink(temp_path.c_str());
    throw;
  }
  fsync_dir(parent_dir(path));
}

namespace {

// Gives tmp the name path unless path exists (false then). Never replaces.
bool link_into_place(const std::string& tmp, const std::string& path) {
  // A hard link fails with EEXIST when the name is taken, so checking and naming are a single
  // step.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    return true;
  }
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // File systems without hard links: a rename that refuses to replace.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    err = errno;
  }
  if (err == EEXIST) {
    return false;
  }
  // fail_errno reads errno, so the saved code is put back for it.
  errno = err;
  fail_errno("link " + path);
}

}  // namespace

bool create_exclusive(const std::string& path, std::string_view data, mode_t mode) {
  // Only a shortcut that saves writing a temporary file; link_into_place settles who wins.
  if (file_exists(path)) {
    return false;
  }
  // Written and forced under a private name, then linked into place: the
  // name appears whole or not at all, so a crash never leaves an empty or
  // torn file that would block every later attempt, and of racing creators
  // only the first wins.
  const std::string tmp = path + ".new-" + to_hex(random_bytes(8));
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0) {
    fail_errno("open " + tmp);
  }
  bool placed = false;
  try {
    Fd fd(raw);
    const Faults faults = faults_for(tmp);
    if (::fchmod(fd.get(), mode) != 0) {
      fail_errno("chmod " + tmp);
    }
    write_counted(fd.get(), data, tmp, faults);
    sync_fd(fd.get(), false, tmp, faults);
    fd.close(tmp);
    // After a hard link tmp remains as a second name, which the unlink below drops; after the
    // rename fallback that unlink finds nothing.
    placed = link_into_place(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());
  if (placed) {
    fsync_dir(parent_dir(path));
  }
  return placed;
}

// Fault state is looked up once, here, and kept for the life of the handle. Only a newly created
// file gets the exact mode and a folder sync; an existing one keeps its mode.
AppendFile::AppendFile(const std::string& path, mode_t mode) : path_(path), faults_(faults_for(path)) {
  bool existed = file_exists(path);
  fd_ = open_or_throw(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!existed) {
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
    try {
      if (::fchmod(fd_, mode) != 0) {
        fail_errno("chmod " + path);
      }
      fsync_dir(parent_dir(path));
    } catch (...) {
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::int64_t AppendFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    fail_errno("stat " + path_);
  }
  return st.st_size;
}

// Returns once the data has been synced. After a throw some of it may still be in the file, so a
// caller that needs whole records can note size() beforehand and truncate back to it.
void AppendFile::append(std::string_view data) {
  write_counted(fd_, data, path_, faults_);
  sync_fd(fd_, true, path_, faults_);
}

// O_APPEND makes the next append start at the new end, so no seek is needed.
void AppendFile::truncate(std::int64_t size) {
  if (::ftruncate(fd_, size) != 0) {
    fail_errno("truncate " + path_);
  }
  sync_fd(fd_, false, path_, faults_);
}

void AppendFile::sync() {
  sync_fd(fd_, true, path_, faults_);
}

LineReader::LineReader(const std::string& path, std::int64_t offset) : offset_(offset) {
  fd_ = open_or_throw(path, O_RDONLY);
  if (offset > 0 && ::lseek(fd_, offset, SEEK_SET) < 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd_);
    fail(err, "seek " + path);
  }
}

LineReader::~LineReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Drops the bytes already returned and appends up to 1 MiB more. Returns false at end of file and
// stays so, which means data added to the file later is not seen by this reader.
bool LineReader::fill() {
  if (eof_) {
    return false;
  }
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr std::size_t CHUNK = 1 << 20;
  std::size_t old = buf_.size();
  buf_.resize(old + CHUNK);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, CHUNK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    // Undoes the enlargement, so a failed read leaves no zero bytes behind as if they were file
    // content.
    buf_.resize(old);
    fail(err, "read");
  }
  buf_.resize(old + static_cast<std::size_t>(n));
  if (n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

// Returns lines without their newline and moves offset_ past what was consumed. For "ab\ncd" read
// from 0 it gives "ab" with offset 3, then "cd" with terminated false and offset 5, then returns
// false.
bool LineReader::next(std::string& line, bool* terminated) {
  std::size_t scan = pos_;
  for (;;) {
    std::size_t nl = buf_.find('\n', scan);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      offset_ += static_cast<std::int64_t>(nl - pos_ + 1);
      pos_ = nl + 1;
      if (terminated) {
        *terminated = true;
      }
      return true;
    }
    // Measured before fill, which can shift the unread bytes to the front. Adding it to the new
    // pos_ resumes the search at the fresh bytes instead of rescanning a long line.
    std::size_t have = buf_.size() - pos_;
    if (!fill()) {
      if (have == 0) {
        return false;
      }
      line.assign(buf_, pos_, have);
      offset_ += static_cast<std::int64_t>(have);
      pos_ = buf_.size();
      if (terminated) {
        *terminated = false;
      }
      return true;
    }
    scan = pos_ + have;
  }
}

// Returns fewer than length bytes when the file ends first, and an empty string when offset is at
// or past the end, so callers must check the size.
std::string read_at(const std::string& path, std::int64_t offset, std::size_t length) {
  Fd fd(open_or_throw(path, O_RDONLY));
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd.get(), out.data() + got, length - got, offset + static_cast<std::int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno("read " + path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Takes the lock without waiting. flock belongs to the open file, not the process, so a second
// FileLock on the same path conflicts even within one program.
FileLock::FileLock(const std::string& path, mode_t mode) : path_(path) {
  fd_ = open_or_throw(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (::fchmod(fd_, mode) != 0) {
    int err = errno;
    ::close(fd_);
    fail(err, "chmod " + path);
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    // Contention gets its own exception type so callers can tell it from a real failure.
    if (err == EWOULDBLOCK) {
      throw LockHeldError("lock held by another owner: " + path);
    }
    fail(err, "flock " + path);
  }
}

FileLock::~FileLock() {
  release();
}

// Safe to repeat, since fd_ is reset. The lock file itself stays on disk.
void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

// Blocks until the lock is free, resuming after signals. Unlike FileLock it does not force mode,
// which applies only on creation and is narrowed by the umask.
WaitingFileLock::WaitingFileLock(const std::string& path, mode_t mode) : path_(path) {
  fd_ = open_or_throw(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) {
      continue;
    }
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    fail(err, "flock " + path);
  }
}

WaitingFileLock::~WaitingFileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Sums the sizes of the regular files directly in dir, without descending into subfolders.
std::int64_t regular_files_bytes(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    throw std::system_error(errno, std::generic_category(), "list " + dir);
  }
  const int fd = ::dirfd(listing);
  std::int64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const struct dirent* item = ::readdir(listing);
    if (item == nullptr) {
      break;
    }
    // Links and entries of unknown type pass on to fstatat, which follows links, so a link to a
    // regular file adds its target's size.
    if (item->d_type != DT_REG && item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) {
      continue;
    }
    struct stat st {};
    // An entry that vanishes or cannot be examined is left out of the total rather than failing
    // the call.
    if (::fstatat(fd, item->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::int64_t>(st.st_size);
    }
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "list " + dir);
  }
  return total;
}

}  // namespace platform
