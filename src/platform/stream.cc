/*
 * Writes whole buffers to a descriptor and cuts incoming bytes into lines of bounded length. The
 * reader pulls chunks from a callback into one buffer, and the splitter remembers how far it has
 * searched, so a line spread over several chunks is not rescanned. After too_long, skip_line has
 * to run before next, or the remainder would come back as a line of its own.
 */
#include "platform/stream.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

bool write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    // A pipe or regular file refuses send with ENOTSOCK; the same bytes are then retried with
    // write, which is used from there on.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineSplitter::Scan LineSplitter::scan(const std::string& buffer, std::size_t& pos, std::string& line) {
  const std::size_t start = pos + scanned_;
  const std::size_t avail = buffer.size() > start ? buffer.size() - start : 0;
  const char* from = buffer.data() + start;
  const void* nl = avail ? std::memchr(from, '\n', avail) : nullptr;
  const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : avail;
  if (unit_ == LineUnit::chars) {
    for (std::size_t k = 0; k < n; ++k) {
      // Counts every byte that is not a UTF-8 continuation byte: in C3 A9 the first counts and the
      // second does not, giving one character.
      count_ += (static_cast<unsigned char>(from[k]) & 0xC0) != 0x80;
    }
  }
  const std::int64_t bytes = static_cast<std::int64_t>(scanned_ + n);
  const std::int64_t lf = nl ? 1 : 0;
  // The newline counts towards the cap: at 5 bytes "abcd\n" fits and "abcde\n" does not. In chars
  // mode the limit of four bytes per character also stops runs of continuation bytes, which add
  // nothing to count_.
  const bool over = unit_ == LineUnit::chars ? (count_ + lf > cap_ || bytes + lf > 4 * cap_) : (bytes + lf > cap_);
  if (over) {
    // What was read of the line is dropped; the rest stays for skip_line.
    pos = start + n;
    reset();
    return Scan::too_long;
  }
  if (nl) {
    line.assign(buffer, pos, scanned_ + n);
    pos = start + n + 1;
    reset();
    return Scan::line;
  }
  // The offset is relative to pos, so it stays valid when fill() drops the consumed front of the
  // buffer.
  scanned_ += n;
  return Scan::need_more;
}

BoundedLineReader::BoundedLineReader(std::function<long(char*, std::size_t)> read_some, std::int64_t cap, LineUnit unit)
    : read_some_(std::move(read_some)), splitter_(cap, unit) {}

bool BoundedLineReader::fill() {
  if (eof_) {
    return false;
  }
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  long n = read_some_(chunk, sizeof chunk);
  // End of input and a read error are treated alike, and eof_ keeps read_some_ from being called
  // again.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

BoundedLineReader::Result BoundedLineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    switch (splitter_.scan(buf_, pos_, line)) {
      case LineSplitter::Scan::line:
        return Result::line;
      case LineSplitter::Scan::too_long:
        return Result::too_long;
      case LineSplitter::Scan::need_more:
        break;
    }
    if (!fill()) {
      splitter_.reset();
      // Input that ends without a newline still yields its last line; the following call reports
      // eof.
      if (buf_.size() > pos_) {
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return Result::line;
      }
      return Result::eof;
    }
  }
}

bool BoundedLineReader::skip_line() {
  splitter_.reset();
  for (;;) {
    const void* nl = std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_);
    if (nl) {
      pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return true;
    }
    pos_ = buf_.size();
    if (!fill()) {
      return false;
    }
  }
}

std::function<long(char*, std::size_t)> fd_reader(int fd) {
  return [fd](char* buf, std::size_t n) -> long {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return static_cast<long>(got);
    }
  };
}

}  // namespace platform
