/*
 * Exercises saving and reading a key file, either as one plain line or sealed by a protector and
 * stored as base64 behind a prefix. The tests cover file modes, trimming, text encoding and the
 * error text of each refusal. Two further tests interrupt a save, one by injected write and sync
 * failures and one by killing a child process that saves in a loop. After either, the file must
 * hold a complete key, old or new, with mode 0600.
 */
#include "kavzeledge/private_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::KeyFileError;
using kavzeledge::KeyFileModeError;
using kavzeledge::KeyUnlockError;
using kavzeledge::read_key;
using kavzeledge::write_key;
using testsupport::TempDir;

// Stands in for the user-bound protector: reversible, visibly not the
// plain text, and able to refuse like a foreign user's profile would.
class StandInProtector : public kavzeledge::KeyProtector {
 public:
  // Makes both directions throw, and may be switched on after a key has been sealed.
  bool refuse = false;
  std::string protect(std::string_view plain) const override {
    if (refuse) {
      throw KeyUnlockError();
    }
    // Reverses the bytes and then flips bits in each. unprotect flips with the same mask and
    // reverses again, which restores the input.
    std::string out(plain.rbegin(), plain.rend());
    for (char& c : out) {
      c = static_cast<char>(c ^ 0x5a);
    }
    return "sealed:" + out;
  }
  std::string unprotect(std::string_view sealed) const override {
    // The seven characters compared are the marker that protect puts in front; input without it
    // counts as sealed by someone else.
    if (refuse || sealed.substr(0, 7) != "sealed:") {
      throw KeyUnlockError();
    }
    std::string out(sealed.substr(7));
    for (char& c : out) {
      c = static_cast<char>(c ^ 0x5a);
    }
    return std::string(out.rbegin(), out.rend());
  }
};

void put(const std::string& path, const std::string& data, mode_t mode) {
  platform::write_atomic(path, data, mode);
  // Sets the mode again after the write, so the file has exactly the mode under test, even if a
  // umask narrowed it on creation.
  platform::set_mode(path, mode);
}

TEST(PrivateStore, PlainKeyIsOneLineOfMode0600) {
  TempDir dir;
  std::string path = dir.file("model.key");
  write_key(path, "sk-first");
  // The newline is added by the save and trimmed off again by the read.
  EXPECT_EQ(platform::read_file(path), "sk-first\n");
  EXPECT_EQ(platform::file_mode(path), 0600u);
  EXPECT_EQ(read_key(path), "sk-first");
  EXPECT_EQ(kavzeledge::system_protector(), nullptr);
}

TEST(PrivateStore, SaveOverAWiderFileNarrowsItAndReplacesTheValue) {
  TempDir dir;
  std::string path = dir.file("model.key");
  // Longer than the new key, so leftover bytes of the old value would show if the file were
  // overwritten in place.
  put(path, "old-key-that-is-longer\n", 0644);
  write_key(path, "new");
  EXPECT_EQ(platform::file_mode(path), 0600u);
  EXPECT_EQ(platform::read_file(path), "new\n");
}

TEST(PrivateStore, ReadRefusesAnyGroupOrOtherBitBeforeReading) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  // Only the group and other bits matter. 0700 passes, while a single execute bit for others,
  // 0601, is enough for a refusal.
  const Case cases[] = {{0600, false}, {0400, false}, {0700, false}, {0644, true}, {0640, true},
                        {0604, true},  {0620, true},  {0602, true},  {0601, true}, {0610, true}};
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file("k");
    put(path, "sk-secret-value\n", c.mode);
    SCOPED_TRACE(c.mode);
    if (c.refused) {
      try {
        read_key(path);
        ADD_FAILURE() << "read a key of a public mode";
      } catch (const KeyFileModeError& e) {
        EXPECT_STREQ(e.what(), "API_KEY_FILE_NOT_0600");
      }
    } else {
      EXPECT_EQ(read_key(path), "sk-secret-value");
    }
    platform::set_mode(path, 0600);
    platform::remove_file(path);
  }
}

TEST(PrivateStore, ReadTrimsWhiteSpaceAndRefusesWhatIsNoText) {
  TempDir dir;
  std::string path = dir.file("k");
  // White space goes from both ends only; the blank inside the key stays.
  put(path, "  \tsk-a b\r\n\n", 0600);
  EXPECT_EQ(read_key(path), "sk-a b");
  // A blank file reads as an empty key and is not an error, so the caller has to deal with that.
  put(path, "\n", 0600);
  EXPECT_EQ(read_key(path), "");
  put(path, std::string("sk-\xff\xfe\n"), 0600);
  try {
    read_key(path);
    ADD_FAILURE() << "read bytes that are not UTF-8";
  } catch (const KeyFileError& e) {
    EXPECT_STREQ(e.what(), kavzeledge::KEY_NOT_UTF8);
  }
  // A missing file surfaces as a system error, distinct from the errors about a key's content.
  EXPECT_THROW(read_key(dir.file("missing.key")), std::system_error);
  // 0xc3 opens a two-byte UTF-8 sequence that never ends. The check comes before the write, as the
  // unchanged file below shows.
  EXPECT_THROW(write_key(path, std::string("\xc3")), KeyFileError);
  EXPECT_EQ(platform::read_file(path), std::string("sk-\xff\xfe\n")) << "a refused save leaves the file";
}

TEST(PrivateStore, ProtectedFormRoundTripsThroughTheProtector) {
  TempDir dir;
  StandInProtector protector;
  std::string path = dir.file("model.key");
  // Holds multi-byte letters, so the sealing has to carry bytes unharmed and not just ASCII.
  const std::string secret = "sk-čćđšž-123";
  write_key(path, secret, &protector);
  std::string stored = platform::read_file(path);
  EXPECT_EQ(stored, std::string("KAV-DPAPI-v1:") + platform::base64_encode(protector.protect(secret)) + "\n");
  EXPECT_EQ(stored.find("sk-"), std::string::npos);
  EXPECT_EQ(platform::file_mode(path), 0600u);
  EXPECT_EQ(read_key(path, &protector), secret);
}

TEST(PrivateStore, ProtectedFormRefusals) {
  StandInProtector protector;
  std::string good = std::string("KAV-DPAPI-v1:") + platform::base64_encode(protector.protect("k"));
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  };
  // The prefix has 13 characters, which is why substr(13) leaves the bare base64. The padding case
  // has 11 characters after the prefix, not a multiple of four. "foreign" decodes well but lacks
  // the protector's marker, so it fails only at the unlocking step.
  const Case cases[] = {
      {"plain key", "sk-plain\n", kavzeledge::KEY_NOT_PROTECTED},
      {"prefix in another case", "kav-dpapi-v1:" + good.substr(13) + "\n", kavzeledge::KEY_NOT_PROTECTED},
      {"character outside the alphabet", good.substr(0, good.size() - 1) + "*\n", kavzeledge::KEY_NOT_BASE64},
      {"url-safe alphabet", "KAV-DPAPI-v1:c2Vh_GVkOg==\n", kavzeledge::KEY_NOT_BASE64},
      {"missing padding", "KAV-DPAPI-v1:c2VhbGVkOjE\n", kavzeledge::KEY_NOT_BASE64},
      {"not sealed for this user", "KAV-DPAPI-v1:" + platform::base64_encode("foreign") + "\n",
       kavzeledge::KEY_UNLOCK_FAILED},
      {"opens to bytes that are no text", "KAV-DPAPI-v1:" + platform::base64_encode(protector.protect("\xff")) + "\n",
       kavzeledge::KEY_NOT_UTF8},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("k");
    put(path, c.content, 0600);
    try {
      read_key(path, &protector);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The expected text is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(e.what(), c.text);
    }
  }
  protector.refuse = true;
  // Sealing fails before anything is written, so no file may appear.
  EXPECT_THROW(write_key(dir.file("other"), "k", &protector), KeyUnlockError);
  EXPECT_FALSE(platform::file_exists(dir.file("other")));
}

// A save that fails on its k-th write or sync leaves the previous key whole
// (or, once the new file is renamed into place, the new one), at mode 0600,
// and no temporary sibling.
TEST(PrivateStore, FailedSaveLeavesTheOldOrTheNewKey) {
  struct Case {
    platform::FaultOp op;
    std::int64_t k;
    bool fails;
    const char* left;
  };
  // One save is one write and two syncs: the file's, then its folder's.
  const Case cases[] = {
      {platform::FaultOp::write, 1, true, "sk-old"},
      {platform::FaultOp::sync, 1, true, "sk-old"},
      {platform::FaultOp::sync, 2, true, "sk-new-but-longer"},
      {platform::FaultOp::write, 2, false, "sk-new-but-longer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(c.k));
    TempDir dir;
    std::string path = dir.file("model.key");
    write_key(path, "sk-old");
    // Opened after the first save, so the operations of that save do not use up the count.
    platform::FaultScope faults(dir.path());
    faults.inject({c.op, c.k, false, 5});
    bool failed = false;
    try {
      write_key(path, "sk-new-but-longer");
    } catch (const std::system_error&) {
      failed = true;
    }
    // Switched off before the checks, which use the file system themselves.
    faults.clear();
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(read_key(path), c.left);
    EXPECT_EQ(platform::file_mode(path), 0600u);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++entries;
    }
    // Just the key file; a temporary file left by the failed save would make it two.
    EXPECT_EQ(entries, 1);
  }
}

constexpr const char* SAVER_ENV = "KAV_TEST_KEY_SAVER_PATH";

// Run as a child by KilledSaverLeavesOldOrNewKey: saves "key-N" for ever,
// reporting each finished save.
TEST(KeySaverChild, SavesUntilKilled) {
  const char* path = std::getenv(SAVER_ENV);
  // Without the variable an ordinary test run would enter the endless loop below.
  if (path == nullptr) {
    GTEST_SKIP() << "runs only as the child of the kill test";
  }
  for (long n = 1;; ++n) {
    write_key(path, "key-" + std::to_string(n) + "-" + std::string(200, 'x'));
    std::printf("saved %ld\n", n);
    // Output to a pipe is buffered in blocks, so without the flush the parent would not see a save
    // when it is finished.
    std::fflush(stdout);
  }
}

TEST(PrivateStore, KilledSaverLeavesOldOrNewKey) {
  TempDir dir;
  std::string path = dir.file("model.key");
  write_key(path, "key-0-" + std::string(200, 'x'));
  for (int round = 0; round < 5; ++round) {
    // last is the newest save seen before the kill, and reported the newest one the child managed
    // to print at all. They bound the key that may be found from below and above.
    long last = -1;
    long reported = -1;
    {
      // Set before the child starts, since the child inherits the environment at that moment.
      testsupport::ScopedEnv env(SAVER_ENV, path);
      platform::ChildProcess child(
          {platform::self_executable(), "--gtest_filter=KeySaverChild.SavesUntilKilled", "--gtest_brief=1"});
      std::string line;
      // Kill at a different point of the save loop each round.
      const long stop_after = 3 + round * 7;
      while (last < stop_after) {
        auto got = child.read_line(line, std::chrono::seconds(20));
        ASSERT_EQ(got, platform::ChildProcess::ReadResult::line);
        // Skips lines that the test framework prints itself.
        if (line.rfind("saved ", 0) == 0) {
          last = std::stol(line.substr(6));
        }
      }
      child.kill(SIGKILL);
      // The file is read only after the child has ended, so no save can still be running.
      child.wait();
      // The child went on saving until the signal landed: what it reported
      // after the line that triggered the kill is still in the pipe.
      reported = last;
      while (child.read_line(line, std::chrono::seconds(1)) == platform::ChildProcess::ReadResult::line) {
        if (line.rfind("saved ", 0) == 0) {
          reported = std::stol(line.substr(6));
        }
      }
    }
    std::string key = read_key(path);
    ASSERT_EQ(key.rfind("key-", 0), 0u) << key;
    // Parsing stops at the second hyphen: "12-xxx" gives 12.
    long n = std::stol(key.substr(4));
    EXPECT_GE(n, last) << "a reported save was lost";
    // The child may die between finishing a save and printing it, so the file can be one save
    // ahead of the last report.
    EXPECT_LE(n, reported + 1);
    // For "key-12-" the second hyphen is at index 6, so the whole key has 6 + 1 + 200 = 207
    // characters. A file cut short would fail here.
    EXPECT_EQ(key.size(), key.find('-', 4) + 1 + 200);
    EXPECT_EQ(platform::file_mode(path), 0600u);
  }
}

}  // namespace
