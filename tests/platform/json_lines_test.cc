#include "platform/json_lines.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

std::vector<std::string> lines_of(const std::string& path, bool* torn = nullptr) {
  std::vector<std::string> out;
  bool skipped = read_json_lines(path, [&](const std::string& line) { out.push_back(line); });
  if (torn) {
    *torn = skipped;
  }
  return out;
}

using Lines = std::vector<std::string>;

// What a crash can leave behind, and what the next writer and reader make of
// it: a torn last line is cut off before the first append and never read.
TEST(JsonLines, TornLastLineIsSkippedAndCutBeforeTheNextAppend) {
  struct Case {
    const char* name;
    std::string on_disk;
    Lines read_before;
    bool torn;
    std::string after_append;
  };
  const std::string big(200000, 'x');  // longer than the writer's tail block
  const Case cases[] = {
      {"empty", "", {}, false, "{\"n\":9}\n"},
      {"whole", "{\"n\":1}\n", {"{\"n\":1}"}, false, "{\"n\":1}\n{\"n\":9}\n"},
      {"torn", "{\"n\":1}\n{\"n\":", {"{\"n\":1}"}, true, "{\"n\":1}\n{\"n\":9}\n"},
      {"only torn", "{\"n", {}, true, "{\"n\":9}\n"},
      {"long torn", "{\"n\":1}\n" + big, {"{\"n\":1}"}, true, "{\"n\":1}\n{\"n\":9}\n"},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}, false, "a\n\nb\n{\"n\":9}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("sub/history.jsonl");
    make_dirs(dir.file("sub"));
    write_atomic(path, c.on_disk);
    bool torn = false;
    EXPECT_EQ(lines_of(path, &torn), c.read_before);
    EXPECT_EQ(torn, c.torn);
    JsonLinesWriter writer(path);
    writer.append("{\"n\":9}");
    EXPECT_EQ(read_file(path), c.after_append);
    EXPECT_EQ(writer.repaired_bytes(),
              c.torn ? static_cast<std::int64_t>(c.on_disk.size() - c.on_disk.rfind('\n') - 1) : 0);
  }
}

TEST(JsonLines, WriterMakesItsFolderAndRefusesALineFeed) {
  testsupport::TempDir dir;
  const std::string path = dir.file("a/b/events.jsonl");
  EXPECT_EQ(lines_of(path), Lines{});
  JsonLinesWriter writer(path);
  writer.append("one");
  EXPECT_THROW(writer.append("two\nthree"), std::invalid_argument);
  writer.append("four");
  EXPECT_EQ(lines_of(path), (Lines{"one", "four"}));
  EXPECT_EQ(file_mode(path), 0600u);
}

// A failed append is cut back: the next one starts on a line of its own.
TEST(JsonLines, FailedAppendLeavesNoPartOfItsLine) {
  testsupport::TempDir dir;
  FaultScope faults(dir.path());
  const std::string path = dir.file("events.jsonl");
  JsonLinesWriter writer(path);
  writer.append("first");
  for (FaultOp op : {FaultOp::write, FaultOp::sync}) {
    faults.inject({op, 1, false, 28});
    EXPECT_THROW(writer.append("lost-in-the-failure"), std::system_error);
    faults.clear();
  }
  writer.append("second");
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

}  // namespace
}  // namespace platform
