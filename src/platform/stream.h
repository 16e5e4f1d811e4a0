// Byte streams on descriptors: one write_all for pipes, files and sockets,
// and one bounded line reader, so no peer can make us hold more than a cap
// of one line. Both are used by one thread at a time per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes all of data, retrying short writes and interrupts; false once the
// reader has gone or the descriptor fails. A socket whose peer left gives
// false, never SIGPIPE.
bool write_all(int fd, std::string_view data);

// What a line cap counts: bytes, or UTF-8 characters (a character is any
// byte that is not a continuation byte; bytes are then capped at four times
// the cap, so stray continuation bytes cannot grow a line without bound).
enum class LineUnit { bytes, chars };

// Splits a buffer that grows at its end into lines under a cap; the line
// break counts toward the cap. Remembers how far past pos it has scanned,
// so a line that arrives byte by byte is scanned once; bytes before pos may
// be erased between calls.
class LineSplitter {
 public:
  enum class Scan { line, too_long, need_more };
  explicit LineSplitter(std::int64_t cap, LineUnit unit = LineUnit::chars) : cap_(cap), unit_(unit) {}

  // Looks at buffer from pos: line (its text, without the line feed, goes
  // to line, and pos moves past the line feed); too_long (pos moves past
  // what was scanned of it); need_more (nothing changes but the scan mark).
  Scan scan(const std::string& buffer, std::size_t& pos, std::string& line);
  void reset() {
    scanned_ = 0;
    count_ = 0;
  }

 private:
  std::int64_t cap_;
  LineUnit unit_;
  std::size_t scanned_ = 0;  // bytes of the current line already counted
  std::int64_t count_ = 0;   // its units so far
};

// Lines from a byte source, never holding more than the cap of one line.
// read_some fills a buffer and returns the byte count, 0 at the end of the
// input, or -1 on an error (treated as the end); it may throw.
class BoundedLineReader {
 public:
  enum class Result { line, eof, too_long };
  explicit BoundedLineReader(std::function<long(char*, std::size_t)> read_some, std::int64_t cap = 1048576,
                             LineUnit unit = LineUnit::chars);

  // The next line, without its line feed. too_long: the line grew beyond the
  // cap; what was read of it is dropped and the rest of it stays unread.
  // eof: the input ended; an unterminated last piece is still returned as a
  // line first.
  Result next(std::string& line);
  // Discards input up to and including the next line feed; false at the end.
  bool skip_line();

 private:
  bool fill();
  std::function<long(char*, std::size_t)> read_some_;
  LineSplitter splitter_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// A read_some over a descriptor (read(2), retried on interrupts).
std::function<long(char*, std::size_t)> fd_reader(int fd);

}  // namespace platform
