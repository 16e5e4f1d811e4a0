// The one small file layer: every file operation that must survive a crash
// goes through here (durable appends, atomic replace, exclusive create,
// whole-file locks, modes, whole-file reads). Failures throw
// std::system_error with the errno of the failing call. Tests can make the
// k-th write or sync of the files under one folder fail through FaultScope;
// all functions are thread-safe (each object is used by one thread at a
// time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// ---- fault injection (tests) ----------------------------------------------
// A planned fault makes the k-th write() or fsync()/fdatasync() (1-based,
// counted from the plan) fail with the given errno; persistent faults fail
// every call from the k-th on. A failing write first writes half of its
// bytes, as a short write on a full disk does.
enum class FaultOp { write, sync };

struct FaultPlan {
  FaultOp op = FaultOp::write;
  std::int64_t k = 1;
  bool persistent = false;
  int error = 5;  // EIO
};

namespace detail {
struct FaultState;
}

// Faults for the files under one folder. Every handle this layer opens on a
// path inside folder while the scope lives (append files, the temporaries of
// the atomic writes, folders it forces) takes the scope's state with it and
// counts its writes and syncs there, so a plan never lands on files outside
// the folder, whichever thread writes them. Handles opened before the scope
// are not affected. Scopes may nest; a file takes the innermost. Paths are
// compared as written, not resolved.
class FaultScope {
 public:
  explicit FaultScope(const std::string& folder);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  // Replaces the plan and counts from zero.
  void inject(const FaultPlan& plan);
  // No plan; counts from zero.
  void clear();
  // Calls of that kind since the last inject/clear (or the scope's start).
  std::int64_t count(FaultOp op) const;

 private:
  std::shared_ptr<detail::FaultState> state_;
};

// ---- whole files ------------------------------------------------------------
bool file_exists(const std::string& path);
// True when path names an entry, false when nothing is there (ENOENT); any
// other failure to inspect it throws, so "cannot tell" is never "absent".
bool entry_exists(const std::string& path);
// Size in bytes; throws when the file cannot be inspected.
std::int64_t file_size(const std::string& path);
std::string read_file(const std::string& path);
std::optional<std::string> read_file_if_exists(const std::string& path);
// The permission bits and the content of one open descriptor, so that a
// rename between looking and reading cannot pair one file's mode with
// another's bytes. When the bits hold any of refuse_bits the content is not
// read and stays absent (a key file readable by others is refused unread).
struct GuardedRead {
  mode_t mode = 0;
  std::optional<std::string> content;
};
GuardedRead read_file_unless_mode(const std::string& path, mode_t refuse_bits);
// The content of path when it is a regular file itself: a symbolic link is
// never followed (the open refuses it) and a folder, device or pipe gives
// nothing, as does a missing file. Larger than max_bytes: nothing.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
// True when the descriptor is a terminal (progress lines are for people).
bool is_terminal(int fd);

// Creates path and its missing parents, each new folder with mode.
void make_dirs(const std::string& path, mode_t mode = 0700);
void set_mode(const std::string& path, mode_t mode);
mode_t file_mode(const std::string& path);  // permission bits only
// Removes a file; a missing file is not an error.
void remove_file(const std::string& path);
// Forces a folder's entries (new names, renames) to stable storage.
void fsync_dir(const std::string& dir);
// The folder part of a path ("." for a bare name).
std::string parent_dir(const std::string& path);

// Replaces path with data so that a crash leaves either the old or the new
// content: a temporary sibling is written, forced, renamed over path, and
// the folder is forced.
void write_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Replaces path, atomically as above, with its own first length bytes,
// copied through the named temporary sibling (streamed: memory stays flat).
void truncate_atomic(const std::string& path, std::int64_t length, const std::string& temp_path, mode_t mode = 0600);
// Creates path with data only if it does not exist yet; false when it does.
// The file appears whole or not at all (forced temporary sibling linked into
// place, folder forced), and of racing creators exactly one wins.
bool create_exclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// ---- durable appends --------------------------------------------------------
// An open file that is only ever appended to. Each append() is one whole
// write followed by fdatasync, so returned means on disk.
class AppendFile {
 public:
  // Opens (creating with mode, and the folder on creation forced) path.
  explicit AppendFile(const std::string& path, mode_t mode = 0600);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::string& path() const { return path_; }
  // Current end of file.
  std::int64_t size() const;
  // Writes all of data at the end and forces it. On failure some of data
  // may be in the file: truncate() back to the old size.
  void append(std::string_view data);
  // Cuts the file back to size bytes and forces it.
  void truncate(std::int64_t size);
  void sync();

 private:
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<detail::FaultState> faults_;
};

// ---- streaming reads --------------------------------------------------------
// Reads a file sequentially in large chunks from an offset, line by line.
// Memory stays at one chunk plus the longest line.
class LineReader {
 public:
  explicit LineReader(const std::string& path, std::int64_t offset = 0);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed. Sets *terminated to whether it
  // ended with a line feed (false only for the last piece of the file).
  // Returns false at the end of the file.
  bool next(std::string& line, bool* terminated = nullptr);
  // Offset of the start of the line that next() returns next.
  std::int64_t offset() const { return offset_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::int64_t offset_ = 0;
};

// Reads length bytes at offset (fewer at the end of the file).
std::string read_at(const std::string& path, std::int64_t offset, std::size_t length);

// ---- locks ------------------------------------------------------------------
// Raised when another process (or another open of the same file) holds it.
class LockHeldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exclusive whole-file flock on path, taken without waiting and held for
// the object's lifetime. The lock file is opened for appending, created if
// missing, and set to mode.
class FileLock {
 public:
  explicit FileLock(const std::string& path, mode_t mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& path() const { return path_; }
  // Releases early; the destructor then does nothing.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
};

// An exclusive whole-file flock on path, waiting as long as another owner
// holds it, and held for the object's lifetime. flock belongs to the open
// file, so two objects on one path take turns even within one process, and
// closing some other descriptor of the file never drops it (as it would a
// POSIX record lock). The lock file is opened for appending, created with
// mode if missing; an existing file's mode is left as it is.
class WaitingFileLock {
 public:
  explicit WaitingFileLock(const std::string& path, mode_t mode = 0600);
  ~WaitingFileLock();
  WaitingFileLock(const WaitingFileLock&) = delete;
  WaitingFileLock& operator=(const WaitingFileLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// ---- folder sizing ---------------------------------------------------------
// Total bytes of the regular files directly in dir (links followed; an
// entry that vanishes meanwhile counts nothing). One listing, one stat per
// name relative to the open folder.
std::int64_t regular_files_bytes(const std::string& dir);

}  // namespace platform
