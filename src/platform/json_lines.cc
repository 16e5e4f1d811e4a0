#include "platform/json_lines.h"

#include <stdexcept>

#include "platform/file.h"

namespace platform {

JsonLinesWriter::JsonLinesWriter(const std::string& path, mode_t mode) {
  make_dirs(parent_dir(path));
  file_ = std::make_unique<AppendFile>(path, mode);
}

JsonLinesWriter::~JsonLinesWriter() = default;

void JsonLinesWriter::repair() {
  std::int64_t size = file_->size();
  std::int64_t end = size;
  // Back to just after the last line feed, reading the tail in blocks.
  constexpr std::int64_t BLOCK = 1 << 16;
  while (end > 0) {
    std::int64_t start = end > BLOCK ? end - BLOCK : 0;
    std::string block = read_at(file_->path(), start, static_cast<std::size_t>(end - start));
    std::size_t nl = block.rfind('\n');
    if (nl != std::string::npos) {
      end = start + static_cast<std::int64_t>(nl) + 1;
      break;
    }
    end = start;
  }
  if (end < size) {
    file_->truncate(end);
    repaired_ += size - end;
  }
}

void JsonLinesWriter::append(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    throw std::invalid_argument("a JSON line holds no line feed");
  }
  if (!checked_) {
    repair();
    checked_ = true;
  }
  std::int64_t before = file_->size();
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  try {
    file_->append(text);
  } catch (...) {
    // Whatever part reached the file is cut back; should that fail too,
    // the next append finds a torn line and cuts it then.
    try {
      file_->truncate(before);
    } catch (...) {
      checked_ = false;
    }
    throw;
  }
}

bool read_json_lines(const std::string& path, const std::function<void(const std::string& line)>& each) {
  if (!file_exists(path)) {
    return false;
  }
  LineReader reader(path);
  std::string line;
  bool terminated = true;
  while (reader.next(line, &terminated)) {
    if (!terminated) {
      return true;
    }
    each(line);
  }
  return false;
}

}  // namespace platform
