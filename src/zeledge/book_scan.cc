#include "zeledge/book_scan.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/file.h"
#include "zeledge/book_line.h"

namespace zeledge::book_detail {
namespace {

constexpr const char* DASH = "\xE2\x80\x94";

// Opening and verifying a long book is dominated by reading lines, which is
// independent per line; only the prev links join neighbours. The file is
// therefore read in order by one thread, cut into batches of lines that
// worker threads read and check, and the results are consumed strictly in
// file order, where the links between batches, repeats and the side index
// are handled. In-flight batches are bounded, so memory stays flat.

constexpr std::size_t BATCH_LINES = 512;

enum class Stage { unparsable, lookup, before_prev, after_prev, other };

struct Failure {
  std::int64_t index = 0;
  Stage stage = Stage::other;
  std::string message;
  std::exception_ptr other;
};

struct LineBatch {
  std::int64_t first = 0;
  std::vector<std::string> lines;
  std::vector<std::int64_t> offsets;
  bool final = false;  // nothing but a dropped tail follows the last line
};

struct BatchResult {
  std::int64_t first = 0;
  std::size_t line_count = 0;
  bool final = false;
  std::optional<std::string> first_prev;
  std::vector<Entry> entries;
  std::vector<std::int64_t> offsets;
  std::optional<Failure> failure;
};

ReadLine read_entry_line(const std::string& line, std::int64_t i, bool keep_record, Stage& stage) {
  stage = Stage::unparsable;
  std::optional<ReadLine> read;
  try {
    read = read_line(line, keep_record);
  } catch (const BookError& e) {
    stage = Stage::before_prev;
    broken(at(i) + e.detail());
  } catch (const LookupError&) {
    stage = Stage::lookup;
    throw;
  }
  if (!read) {
    throw Failure{i, Stage::unparsable, "", nullptr};
  }
  stage = Stage::before_prev;
  return std::move(*read);
}

BatchResult check_batch(LineBatch batch, bool keep_records) {
  BatchResult r;
  r.first = batch.first;
  r.line_count = batch.lines.size();
  r.final = batch.final;
  std::string expected;
  for (std::size_t j = 0; j < batch.lines.size(); ++j) {
    std::int64_t i = batch.first + static_cast<std::int64_t>(j);
    Stage stage = Stage::unparsable;
    try {
      ReadLine line = read_entry_line(batch.lines[j], i, keep_records, stage);
      batch.lines[j].clear();
      batch.lines[j].shrink_to_fit();
      const Entry& e = line.entry;
      if (j == 0) {
        // The link into this batch is judged where the previous batch's
        // last hash is known; everything else is checked here.
        if (e.seq != i) {
          broken(at(i) + "seq is " + std::to_string(e.seq));
        }
        r.first_prev = e.prev;
        stage = Stage::after_prev;
        check_entry(line, i, e.prev);
      } else {
        stage = Stage::after_prev;
        check_entry(line, i, expected);
      }
      expected = e.entry_hash;
      if (!keep_records) {
        line.entry.record.reset();
      }
      r.entries.push_back(std::move(line.entry));
      r.offsets.push_back(batch.offsets[j]);
    } catch (const Failure& f) {
      r.failure = f;
      return r;
    } catch (const BookError& err) {
      r.failure = Failure{i, stage, err.detail(), nullptr};
      return r;
    } catch (const LookupError& err) {
      r.failure = Failure{i, Stage::lookup, err.what(), nullptr};
      return r;
    } catch (...) {
      r.failure = Failure{i, Stage::other, "", std::current_exception()};
      return r;
    }
  }
  return r;
}

}  // namespace

ScanTail scan_chain(const std::string& path, std::int64_t limit, bool keep_records, bool allow_tail,
                    const std::function<void(Entry&, std::int64_t offset)>& consume) {
  ScanTail tail;
  std::int64_t size = platform::file_size(path);
  unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  bool parallel = hw > 1 && size > (1 << 20);
  std::size_t max_in_flight = parallel ? 2 * hw : 1;
  std::deque<std::future<BatchResult>> in_flight;

  auto raise = [&](const Failure& f, bool last_line) {
    switch (f.stage) {
      case Stage::unparsable:
        broken(path + ": line " + std::to_string(f.index) + " is corrupt and " +
               (last_line ? "ends with a line feed, so it was written whole" : "is not the last line") + " " + DASH +
               " this is damage, not a torn write");
      case Stage::lookup:
        throw LookupError(f.message);
      case Stage::other:
        std::rethrow_exception(f.other);
      default:
        broken(f.message);
    }
  };
  auto take = [&]() {
    BatchResult r = in_flight.front().get();
    in_flight.pop_front();
    if (r.failure && r.failure->index == r.first && r.failure->stage != Stage::after_prev) {
      raise(*r.failure, r.final && r.line_count == 1);
    }
    if (r.first_prev && *r.first_prev != tail.head) {
      broken(at(r.first) + "prev does not match the previous entry");
    }
    for (std::size_t k = 0; k < r.entries.size(); ++k) {
      // consume may move the entry away: take its link first.
      tail.head = r.entries[k].entry_hash;
      consume(r.entries[k], r.offsets[k]);
      ++tail.count;
    }
    if (r.failure) {
      raise(*r.failure, r.final && r.failure->index == r.first + static_cast<std::int64_t>(r.line_count) - 1);
    }
  };
  auto submit = [&](LineBatch&& batch) {
    if (parallel) {
      in_flight.push_back(std::async(std::launch::async, check_batch, std::move(batch), keep_records));
    } else {
      in_flight.push_back(std::async(std::launch::deferred, check_batch, std::move(batch), keep_records));
    }
    while (in_flight.size() >= max_in_flight) {
      take();
    }
  };

  platform::LineReader reader(path);
  std::string line;
  bool terminated = true;
  LineBatch batch;
  std::int64_t index = 0;
  std::int64_t offset = reader.offset();
  bool have = (limit < 0 || offset < limit) && reader.next(line, &terminated);
  std::optional<std::string> piece;
  std::int64_t piece_offset = 0;
  while (have) {
    if (!terminated) {
      // Only the very last piece of a file can lack its line feed.
      piece = std::move(line);
      piece_offset = offset;
      break;
    }
    std::string current = std::move(line);
    std::int64_t current_offset = offset;
    offset = reader.offset();
    have = (limit < 0 || offset < limit) && reader.next(line, &terminated);
    if (!have && allow_tail && is_blank(current)) {
      // A blank last line holds no entry (a tool that added a line feed, or
      // a write cut short after it): it is the torn tail. Blank lines
      // anywhere else are damage.
      tail.torn_at = current_offset;
      batch.final = true;
      if (!batch.lines.empty()) {
        submit(std::move(batch));
      }
      break;
    }
    batch.lines.push_back(std::move(current));
    batch.offsets.push_back(current_offset);
    tail.end = offset;
    ++index;
    if (batch.lines.size() == BATCH_LINES || !have || !terminated) {
      batch.final = !have;
      LineBatch full = std::move(batch);
      batch = LineBatch{};
      batch.first = index;
      submit(std::move(full));
    }
  }
  while (!in_flight.empty()) {
    take();
  }
  if (piece) {
    if (!allow_tail) {
      broken(path + ": the last line has no line feed");
    }
    Stage stage = Stage::unparsable;
    std::optional<ReadLine> read;
    try {
      read = read_entry_line(*piece, index, keep_records, stage);
    } catch (const Failure&) {
      // Only a last line without its line feed can be a write the crash cut
      // short.
      tail.torn_at = piece_offset;
      return tail;
    }
    check_entry(*read, index, tail.head);
    Entry e = std::move(read->entry);
    if (!keep_records) {
      e.record.reset();
    }
    tail.head = e.entry_hash;
    consume(e, piece_offset);
    ++tail.count;
    tail.end = piece_offset + static_cast<std::int64_t>(piece->size());
    tail.missing_line_feed = true;
  }
  return tail;
}

std::vector<Entry> salvage_entries(const std::string& path) {
  std::vector<Entry> out;
  platform::LineReader reader(path);
  std::string line;
  while (reader.next(line)) {
    try {
      std::optional<ReadLine> read = read_line(line, true);
      if (read) {
        out.push_back(std::move(read->entry));
      }
    } catch (const Error&) {
      // Not an entry: nothing of it can be shown.
    }
  }
  return out;
}

}  // namespace zeledge::book_detail
