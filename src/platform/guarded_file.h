// Reads of small files that must not change while they are read: the path
// is inspected without following links, opened without following links, and
// the identity (device, inode, size, modification and change time in
// nanoseconds) of the path and of the open file must agree before and after
// the read. Also the few descriptor calls of a process that fences itself
// before it reads a secret. Thread-safe; failures are results, not errno
// texts, so no caller can leak a path through an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file with exactly one hard link whose size lies
// in [1, max_size], looked at without following a link; otherwise nothing.
std::optional<FileIdentity> single_file_identity(const std::string& path, std::int64_t max_size);

// True when path names an entry, a link whose target is missing included.
bool entry_or_link_exists(const std::string& path);

// True when path is a directory itself, not a link to one.
bool is_real_directory(const std::string& path);

// Steps 1 to 3 of the guarded read: the bytes of path, at most max_size,
// when the path is a single regular file in size and neither the path nor
// the open file changed identity between the look, the open and the end of
// the read. Nothing otherwise.
std::optional<std::string> guarded_read(const std::string& path, std::int64_t max_size);

// A read-only descriptor on a regular file, opened without following a link
// (the file is opened non-blocking, so a pipe in its place cannot hang the
// open). Closed with the object.
class OpenFile {
 public:
  // Nothing when path is missing, a link, or not a regular file.
  static std::optional<OpenFile> open_regular(const std::string& path);
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  // Up to max_bytes + 1 bytes from the start; nothing on a read error.
  std::optional<std::string> read_all(std::size_t max_bytes) const;

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Standard input to its end, up to max_bytes + 1 bytes; nothing on a read
// error.
std::optional<std::string> read_stdin(std::size_t max_bytes);
// Writes all of text to standard output; false when it could not.
bool write_stdout(const std::string& text);

}  // namespace platform
