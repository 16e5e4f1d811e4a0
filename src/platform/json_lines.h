// Append-only files of one record per line (JSON lines), as text: callers
// turn their values into lines and back. A crash in the middle of an append
// can leave the last line without its line feed; that record was never
// acknowledged, so the writer cuts it off before it adds anything and the
// reader never returns it. A complete line is never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class AppendFile;

class JsonLinesWriter {
 public:
  // Opens (creating with mode, and its folder) path.
  explicit JsonLinesWriter(const std::string& path, mode_t mode = 0600);
  ~JsonLinesWriter();
  JsonLinesWriter(const JsonLinesWriter&) = delete;
  JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;

  // Adds line and its line feed and forces them: returned means on disk.
  // The first append cuts off a torn last line. A line holding a line feed
  // is refused (std::invalid_argument); a failed append is cut back so the
  // next one starts on a line of its own.
  void append(std::string_view line);
  // Bytes cut off as a torn last line by this writer (0 when none).
  std::int64_t repaired_bytes() const { return repaired_; }

 private:
  void repair();
  std::unique_ptr<AppendFile> file_;
  bool checked_ = false;
  std::int64_t repaired_ = 0;
};

// Calls each with every complete line of path in order, without its line
// feed; a torn last line is skipped. A missing file has no lines. Returns
// whether a torn last line was skipped.
bool read_json_lines(const std::string& path, const std::function<void(const std::string& line)>& each);

}  // namespace platform
