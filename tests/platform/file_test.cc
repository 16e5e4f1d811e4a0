/*
 * Exercises the file layer on real files in a fresh temporary directory for each test: appending,
 * atomic replacement, exclusive creation, line reading, locks and guarded reads. A fault scope
 * over that directory makes a chosen write or sync fail, so the tests can check what is left on
 * disk after an error. The scope counts operations as well, and a test must clear its plan before
 * doing work that should succeed. Errors are compared by their errno value.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the template must be a writable array and
  // can be copied only after the call. The fault scope comes last because it needs that name.
  void SetUp() override {
    char tmpl[] = "/tmp/zeledge-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    faults_.emplace(dir_);
  }
  void TearDown() override {
    // The scope ends before the clean-up, so no planned fault outlives the test.
    faults_.reset();
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
  std::optional<FaultScope> faults_;
};

// Returns the error number of a std::system_error, or 0 when the call succeeds. Other exceptions
// pass through and fail the test.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST_F(FileTest, AppendFileCreatesWithModeAndKeepsEveryAppend) {
  std::string p = path("a/b/log.jsonl");
  // Opening an AppendFile does not stand in for this step: the folders are made first, and they
  // get mode 0700.
  make_dirs(parent_dir(p));
  {
    AppendFile f(p, 0600);
    EXPECT_EQ(f.size(), 0);
    f.append("one\n");
    f.append("two\n");
    // Two appends of four bytes each. The block then closes the handle, so the next one has to
    // continue from what is on disk.
    EXPECT_EQ(f.size(), 8);
  }
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_EQ(file_mode(path("a")), 0700u);
  AppendFile again(p);
  again.append("three\n");
  EXPECT_EQ(read_file(p), "one\ntwo\nthree\n");
  // Keeps the first four bytes, which is exactly the first line.
  again.truncate(4);
  EXPECT_EQ(read_file(p), "one\n");
}

TEST_F(FileTest, ModeIgnoresUmask) {
  // This mask would cut 0644 down to 0600 if the mode were only passed to open. It applies to the
  // whole process, so it is put back before anything is checked.
  mode_t old = ::umask(0077);
  std::string p = path("wide");
  write_atomic(p, "x", 0644);
  ::umask(old);
  EXPECT_EQ(file_mode(p), 0644u);
}

TEST_F(FileTest, ReadFileReportsMissing) {
  EXPECT_FALSE(read_file_if_exists(path("none")).has_value());
  EXPECT_EQ(error_of([&] { read_file(path("none")); }), ENOENT);
  // The explicit length keeps the zero byte in the string; a plain literal would end at it.
  write_atomic(path("some"), std::string("a\0b", 3));
  EXPECT_EQ(read_file(path("some")), std::string("a\0b", 3));
}

TEST_F(FileTest, WriteAtomicReplacesAndLeavesNoTemporary) {
  std::string p = path("doc.json");
  write_atomic(p, "old");
  write_atomic(p, "new content");
  EXPECT_EQ(read_file(p), "new content");
  EXPECT_EQ(file_mode(p), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"doc.json"});
}

TEST_F(FileTest, WriteAtomicFailureKeepsOldContent) {
  // Every operation of the replace can fail; the old content must survive
  // each one and no temporary may be left behind.
  struct Case {
    FaultOp op;
    std::int64_t k;
  };
  // The first sync is that of the new content and the second that of the directory.
  const Case cases[] = {{FaultOp::write, 1}, {FaultOp::sync, 1}, {FaultOp::sync, 2}};
  for (const Case& c : cases) {
    std::string p = path("doc.json");
    // Removes the plan of the previous case, so that the old content can be written before the
    // next fault is set.
    faults_->clear();
    write_atomic(p, "old");
    faults_->inject({c.op, c.k, false, ENOSPC});
    EXPECT_EQ(error_of([&] { write_atomic(p, "replacement"); }), ENOSPC);
    faults_->clear();
    // A failed directory sync (the second sync) comes after the rename.
    std::string expect = c.op == FaultOp::sync && c.k == 2 ? "replacement" : "old";
    EXPECT_EQ(read_file(p), expect) << static_cast<int>(c.op) << " " << c.k;
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) {
      ++files;
    }
    EXPECT_EQ(files, 1);
  }
}

TEST_F(FileTest, CreateExclusiveOnlyOnce) {
  std::string p = path("token");
  EXPECT_TRUE(create_exclusive(p, "first"));
  EXPECT_FALSE(create_exclusive(p, "second"));
  EXPECT_EQ(read_file(p), "first");
  EXPECT_EQ(file_mode(p), 0600u);
  // A creation that fails halfway must remove its file. If the file stayed, the name would count
  // as taken and a later attempt would return false.
  faults_->inject({FaultOp::write, 1, false, EIO});
  EXPECT_EQ(error_of([&] { create_exclusive(path("other"), "x"); }), EIO);
  EXPECT_FALSE(file_exists(path("other")));
}

// A plan belongs to the files under its folder: a thread writing elsewhere
// neither trips it nor moves its count, and nested scopes keep their own.
TEST_F(FileTest, FaultsStayWithTheFilesOfTheirScope) {
  make_dirs(path("other"));
  make_dirs(path("inner"));
  FaultScope inner(path("inner"));
  // This sibling's path begins with the same characters as the scope's folder but does not lie
  // under it, so matching must go by whole path parts and not by a string prefix.
  std::string other_dir = dir_ + "-other";
  make_dirs(other_dir);
  // The third field makes the fault persistent, so had any of the writer's 100 appends been
  // counted here, they would have failed.
  faults_->inject({FaultOp::write, 1, true, ENOSPC});
  AppendFile mine(path("log"));
  AppendFile nested(path("inner/log"));
  std::thread writer([&] {
    AppendFile theirs(other_dir + "/log");
    for (int i = 0; i < 100; ++i) {
      theirs.append("x");
    }
  });
  writer.join();
  EXPECT_EQ(file_size(other_dir + "/log"), 100);
  // Lies outside the test's own directory, so TearDown would not remove it.
  fs::remove_all(other_dir);
  EXPECT_EQ(faults_->count(FaultOp::write), 0);
  nested.append("fine");
  // The inner scope takes the count for its files, and the outer one stays at 0 although its
  // folder contains them.
  EXPECT_EQ(inner.count(FaultOp::write), 1);
  EXPECT_EQ(faults_->count(FaultOp::write), 0);
  EXPECT_EQ(error_of([&] { mine.append("no"); }), ENOSPC);
  EXPECT_EQ(faults_->count(FaultOp::write), 1);
  // A handle opened before its folder's scope is not affected by it.
  faults_->clear();
  AppendFile early(path("early"));
  {
    FaultScope late(path("early"));
    late.inject({FaultOp::sync, 1, true, EIO});
    // An append also syncs, so it would fail here if the late scope applied to this handle.
    early.append("kept");
    EXPECT_EQ(late.count(FaultOp::sync), 0);
  }
  EXPECT_EQ(read_file(path("early")), "kept");
}

TEST_F(FileTest, FaultsFailTheKthCallOnceOrPersistently) {
  std::string p = path("log");
  AppendFile f(p);
  // The second write fails once only. Of "bbbb" two bytes arrive, and they are not rolled back
  // when the third append succeeds.
  faults_->inject({FaultOp::write, 2, false, ENOSPC});
  f.append("aaaa");
  EXPECT_EQ(error_of([&] { f.append("bbbb"); }), ENOSPC);
  // The failing write is short: half of it reached the file.
  EXPECT_EQ(read_file(p), "aaaabb");
  f.append("cccc");
  // The failed write is counted too.
  EXPECT_EQ(faults_->count(FaultOp::write), 3);

  f.truncate(0);
  // From here every sync fails, but it comes after the write: "x" and "y" are already in the file
  // when their appends throw, which is why the final content is "xyz".
  faults_->inject({FaultOp::sync, 1, true, EIO});
  EXPECT_EQ(error_of([&] { f.append("x"); }), EIO);
  EXPECT_EQ(error_of([&] { f.append("y"); }), EIO);
  EXPECT_EQ(error_of([&] { f.sync(); }), EIO);
  faults_->clear();
  f.append("z");
  EXPECT_EQ(read_file(p), "xyz");
}

TEST_F(FileTest, LineReaderStreamsLinesAndOffsets) {
  std::string p = path("lines");
  // Lines that straddle the reader's 1 MiB chunk boundary.
  std::string big(1 << 20, 'q');
  std::string content = "a\n\n" + big + "\nlast";
  write_atomic(p, content);
  LineReader r(p);
  std::string line;
  bool term = false;
  std::vector<std::int64_t> offsets;
  std::vector<std::string> lines;
  std::vector<bool> terms;
  for (;;) {
    // Taken before each read, including the last one that finds nothing, so four lines give five
    // offsets.
    offsets.push_back(r.offset());
    if (!r.next(line, &term)) {
      break;
    }
    lines.push_back(line);
    terms.push_back(term);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], big);
  EXPECT_EQ(lines[3], "last");
  EXPECT_EQ(terms, (std::vector<bool>{true, true, true, false}));
  std::int64_t big_size = static_cast<std::int64_t>(big.size());
  // The lines start at 0, 2 and 3. The long one takes 1048576 bytes and its newline, so "last"
  // starts at 1048580 and the content ends at 1048584.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 3, 4 + big_size, static_cast<std::int64_t>(content.size())}));

  LineReader from(p, 4 + big_size);
  ASSERT_TRUE(from.next(line, &term));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(from.next(line));
  EXPECT_EQ(read_at(p, 0, 3), "a\n\n");
  // Asks for ten bytes where only two remain and gets those two, not an error.
  EXPECT_EQ(read_at(p, static_cast<std::int64_t>(content.size()) - 2, 10), "st");
}

TEST_F(FileTest, LockIsExclusiveAcrossOpensAndProcesses) {
  std::string p = path("journal.lock");
  {
    FileLock lock(p);
    EXPECT_EQ(file_mode(p), 0600u);
    // A second open in the same process is refused as well, so the lock belongs to the open file
    // and not to the process.
    EXPECT_THROW(FileLock second(p), LockHeldError);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code and leaves with _exit, so it runs neither the
    // destructor of the inherited lock nor the rest of the test program.
    if (pid == 0) {
      try {
        FileLock child(p);
        ::_exit(0);
      } catch (const LockHeldError&) {
        ::_exit(3);
      } catch (...) {
        ::_exit(4);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  FileLock after(p);
  // Releasing by hand is enough: the next lock succeeds while this object still exists.
  after.release();
  FileLock again(p);
}

TEST_F(FileTest, AWaitingLockTakesTurnsEvenWithinOneProcess) {
  std::string p = path("writer.lock");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        WaitingFileLock lock(p);
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // was inside at the same time.
        if (inside.fetch_add(1) != 0) {
          ++overlaps;
        }
        // Gives the other threads a chance to run while the lock is held, so a broken lock would
        // show.
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(file_mode(p), 0600u);
  WaitingFileLock held(p);
  // Both kinds of lock exclude each other on the same path.
  EXPECT_THROW(FileLock refused(p), LockHeldError);
}

TEST_F(FileTest, PathHelpers) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("c"), ".");
  EXPECT_EQ(parent_dir("/c"), "/");
  // Removing a file that does not exist must not throw.
  remove_file(path("missing"));
  write_atomic(path("f"), "1");
  set_mode(path("f"), 0640);
  EXPECT_EQ(file_mode(path("f")), 0640u);
  EXPECT_EQ(file_size(path("f")), 1);
  remove_file(path("f"));
  EXPECT_FALSE(file_exists(path("f")));
  fsync_dir(dir_);
}

TEST_F(FileTest, RegularFileReadsNeverFollowLinks) {
  std::string target = dir_ + "/target";
  write_atomic(target, "content");
  std::filesystem::create_symlink(target, dir_ + "/link");
  std::filesystem::create_directory(dir_ + "/folder");
  // The cap is inclusive: seven bytes fit a cap of 7 but not one of 6.
  EXPECT_EQ(read_regular_file(target, 7), "content");
  EXPECT_EQ(read_regular_file(target, 6), std::nullopt) << "larger than the cap";
  EXPECT_EQ(read_regular_file(dir_ + "/link", 100), std::nullopt);
  EXPECT_EQ(read_regular_file(dir_ + "/folder", 100), std::nullopt);
  EXPECT_EQ(read_regular_file(dir_ + "/missing", 100), std::nullopt);
  // Opening a pipe that has no writer would normally block.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir_ + "/pipe", 100), std::nullopt) << "a pipe never hangs the read";
}

}  // namespace
}  // namespace platform
