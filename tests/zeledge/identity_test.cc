// The device key file: creation, reuse, malformed files, racing starters and
// starters killed mid-creation.
#include "zeledge/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"

namespace {

namespace fs = std::filesystem;
using zeledge::IdentityError;
using zeledge::load_or_create;

// Each test works in a directory of its own under the system's temporary path, so no key file or
// leftover from one test can be seen by another.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zeledge-identity-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own buffer and root is taken
    // from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0600 fails on those as well.
    return st.st_mode & 07777;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before a test compares them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The temporary stream truncates an existing file and closes at the end of the statement, so the
  // text is on disk before the next call reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path root;
};

TEST_F(IdentityTest, FirstRunCreatesTheKeyAndLaterRunsReuseIt) {
  // Neither level exists yet, so load_or_create has to make the parent as well as the key's own
  // directory.
  fs::path dir = root / "data" / "nested";
  auto first = load_or_create(dir);
  ASSERT_TRUE(first.has_value());
  fs::path key = dir / "device.key";
  EXPECT_EQ(first->seed_path, key);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);

  std::string text = slurp(key);
  // A 32-byte seed is 64 hex digits, and the newline makes 65.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  ASSERT_TRUE(platform::is_lower_hex(text.substr(0, 64), 64));
  std::string seed = platform::from_hex(text.substr(0, 64));
  EXPECT_EQ(first->public_hex, platform::to_hex(platform::Ed25519::public_key(seed)));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"device.key"});  // no temporary left behind

  std::string sig = first->signer("hello");
  EXPECT_TRUE(platform::Ed25519::verify(platform::from_hex(first->public_hex), "hello", sig));

  ::chmod(key.c_str(), 0644);
  // The key's mode was just loosened to 0644. The second load must bring it back to 0600 while
  // keeping the same identity and the same bytes.
  auto second = load_or_create(dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_hex, first->public_hex);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(slurp(key), text);
}

TEST_F(IdentityTest, ExistingKeyFilesAreReadWithSurroundingWhiteSpaceAndEitherHexCase) {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) {
    // The bytes run from 0xa0 to 0xbf, so every one has a letter as its first hex digit and the
    // upper-case copy really differs from the lower-case text.
    seed[i] = static_cast<char>(0xa0 + i);
  }
  std::string hex = platform::to_hex(seed);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write(root / "device.key", "  \n" + upper + " \r\n\n");
  auto id = load_or_create(root);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->public_hex, platform::to_hex(platform::Ed25519::public_key(seed)));
}

TEST_F(IdentityTest, MalformedKeyFilesAreRefusedAndLeftAlone) {
  // A damaged key is never silently replaced: that would swap the device's identity.
  struct Case {
    const char* name;
    std::string content;
  };
  // The "two lines" case splits these 64 good digits in half: white space is accepted around the
  // key, not inside it. The "long" case has 66 digits, an even number, so only its length is
  // wrong.
  std::string good = std::string(64, 'a');
  std::vector<Case> cases = {
      {"empty", ""},
      {"blank", " \n"},
      {"short", std::string(63, 'a') + "\n"},
      {"long", std::string(66, 'a') + "\n"},
      {"non-hex", std::string(63, 'a') + "g\n"},
      {"two lines", good.substr(0, 32) + "\n" + good.substr(32) + "\n"},
      {"huge", std::string(10000, 'a')},
  };
  for (const auto& c : cases) {
    fs::path dir = root / c.name;
    fs::create_directories(dir);
    write(dir / "device.key", c.content);
    try {
      load_or_create(dir);
      // A non-fatal failure lets the loop go on, so one accepted file does not hide the result of
      // the cases after it.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const IdentityError& e) {
      EXPECT_STREQ(e.what(), "DEVICE_KEY_INVALID") << c.name;
      EXPECT_STREQ(e.kind(), "IdentityError");
    }
    EXPECT_EQ(slurp(dir / "device.key"), c.content) << c.name;
  }
}

TEST_F(IdentityTest, UnreadableKeyPathIsAnIoRefusal) {
  fs::create_directories(root / "device.key");  // a folder where the file should be
  try {
    load_or_create(root);
    FAIL() << "accepted";
  } catch (const IdentityError& e) {
    // Finding the text at position 0 is a prefix test; what follows the colon is left open and
    // printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("DEVICE_KEY_IO:", 0), 0u) << e.what();
  }
}

TEST_F(IdentityTest, SignerReadsTheFileAtEachCallAndRefusesAReplacedKey) {
  auto id = load_or_create(root);
  ASSERT_TRUE(id.has_value());
  fs::path key = root / "device.key";
  std::string original = slurp(key);

  // Thirty-two bytes of 0x05 make a well-formed key, so the refusal must come from its not
  // matching the identity, not from a parse error.
  write(key, platform::to_hex(std::string(32, '\x05')) + "\n");
  try {
    id->signer("m");
    FAIL() << "signed with a key that is not the identity's";
  } catch (const IdentityError& e) {
    EXPECT_STREQ(e.what(), "DEVICE_KEY_CHANGED");
  }

  fs::remove(key);
  EXPECT_THROW(id->signer("m"), IdentityError);

  write(key, original);
  // With the first text back in place the same signer works again, so an earlier refusal must not
  // be remembered.
  EXPECT_TRUE(platform::Ed25519::verify(platform::from_hex(id->public_hex), "m", id->signer("m")));
}

// Runs load_or_create in a child and returns its pid; the child writes the
// public key to out_fd once it has one, after waiting for a byte on go_fd.
pid_t spawn_starter(const fs::path& dir, int go_fd, int out_fd) {
  pid_t pid = ::fork();
  // The child leaves through _exit on each path and so never returns into the test runner it was
  // forked from. The exit codes 3 to 6 tell which step failed.
  if (pid == 0) {
    char b;
    if (::read(go_fd, &b, 1) != 1) {
      ::_exit(3);
    }
    try {
      auto id = load_or_create(dir);
      if (!id) {
        ::_exit(4);
      }
      // The line is 65 bytes, well under the size up to which a pipe write is atomic, so the lines
      // of two children sharing out_fd cannot mix.
      std::string line = id->public_hex + "\n";
      ::_exit(::write(out_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 5);
    } catch (...) {
      ::_exit(6);
    }
  }
  return pid;
}

TEST_F(IdentityTest, TwoRacingProcessesEndWithOneKeyBothSee) {
  for (int round = 0; round < 25; ++round) {
    fs::path dir = root / ("race" + std::to_string(round));
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t a = spawn_starter(dir, go[0], out[1]);
    pid_t b = spawn_starter(dir, go[0], out[1]);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::close(out[1]);
    ASSERT_EQ(::write(go[1], "xx", 2), 2);  // release both at once
    std::string seen;
    char buf[256];
    // The loop ends at end of file, which comes only once both children have exited and the parent
    // has closed its own copy of out[1]. Without that close above, this read would wait forever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<std::size_t>(n));
    }
    for (pid_t p : {a, b}) {
      int status = 0;
      ASSERT_EQ(::waitpid(p, &status, 0), p);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(out[0]);

    // Two lines of 65 bytes give 130; the second key starts at offset 65, just past the first
    // newline.
    ASSERT_EQ(seen.size(), 130u) << seen;
    std::string first = seen.substr(0, 64), second = seen.substr(65, 64);
    EXPECT_EQ(first, second) << "round " << round;
    std::string on_disk = slurp(dir / "device.key");
    ASSERT_EQ(on_disk.size(), 65u);
    // The public key is derived again from the stored seed, so two starters that agree with each
    // other but not with the file would still fail.
    EXPECT_EQ(platform::to_hex(platform::Ed25519::public_key(platform::from_hex(on_disk.substr(0, 64)))), first);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"device.key"});
  }
}

TEST_F(IdentityTest, StarterKilledAtAnyMomentLeavesNoKeyOrAWholeOne) {
  // The child creates and deletes its key in a loop, so a kill lands inside
  // creation often. After each kill the key is absent or whole and the next
  // start succeeds; leftover temporaries are private.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    fs::path dir = root / ("crash" + std::to_string(round));
    fs::create_directories(dir);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        try {
          load_or_create(dir);
        } catch (...) {
          ::_exit(2);
        }
        ::unlink((dir / "device.key").c_str());
      }
    }
    // The delay is between 200 and 3199 microseconds, and the fixed seed above gives the same
    // series of delays on each run.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by signal shows that the child was still looping when killed. A load_or_create that
    // threw would have ended it with exit code 2 and shows up here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    fs::path key = dir / "device.key";
    if (fs::exists(key)) {
      std::string text = slurp(key);
      ASSERT_EQ(text.size(), 65u) << "round " << round;
      EXPECT_TRUE(platform::is_lower_hex(text.substr(0, 64), 64));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    // The restart runs in the directory just as the kill left it, so leftover temporaries must not
    // block it.
    auto id = load_or_create(dir);
    ASSERT_TRUE(id.has_value()) << "round " << round;
    EXPECT_EQ(slurp(key).size(), 65u);
  }
}

}  // namespace
