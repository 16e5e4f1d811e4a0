// Crash and scale tests of the book. The binary doubles as a helper process
// (BookHelper below) that writes, opens or endlessly appends to a book (used by the crash loop below and by the
// independent Python verifier, tests/zeledge/verify_book.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "zeledge/book.h"
#include "zeledge/grammar.h"
#include "zeledge/snapshot.h"

namespace zeledge {
namespace {

namespace fs = std::filesystem;

const std::string ALPHA = "urn:zeledge:member:alpha";
const std::string BETA = "urn:zeledge:member:beta";
const std::string GAMMA = "urn:zeledge:member:gamma";

// Varied valid records: invoices of changing amounts with two
// counterparties, and delivery notes with line items (nested arrays).
Json make_record(const std::string& doc_no, std::int64_t i) {
  // The parity of i picks the counterparty and i % 5 the contract, so the records spread over ten
  // relations, and the pattern repeats every ten records.
  const std::string& other = i % 2 == 0 ? BETA : GAMMA;
  Json r = Json::object();
  r["record_schema"] = "VIZAVAVO_RECORD_V1";
  r["member_id"] = ALPHA;
  r["role"] = "SELLER";
  r["counterparty_id"] = other;
  r["relation_ref"] = grammar::relation_ref("C-" + std::to_string(i % 5), ALPHA, other);
  r["own_doc_ref"] = {{"system", "SAP S4"}, {"company_code", "1000"}, {"document_no", doc_no}, {"fiscal_year", "2026"}};
  r["originator_doc_no"] = doc_no;
  // The day is i % 28 + 1, which stays within 1 to 28, and a zero is put before single digits: i =
  // 8 gives "09", i = 9 gives "10".
  r["doc_date"] = "2026-07-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
  if (i % 3 == 0) {
    r["doc_kind"] = "DELIVERY_NOTE";
    r["lines"] =
        Json::array({{{"sku", "SKU-" + std::to_string(i)}, {"quantity", std::to_string(i % 7 + 1)}, {"unit", "PCE"}},
                     {{"sku", "BOX/2"}, {"quantity", "0.5"}, {"unit", "KG"}, {"unit_price", "12.25"}}});
  } else {
    r["doc_kind"] = "INVOICE";
    // The part after the point is 10 + i % 90, so it has two digits for every i from 0 up and
    // needs no padding: i = 1 gives "101.11".
    r["amount"] = std::to_string(100 + i) + "." + std::to_string(10 + i % 90);
    r["currency"] = "EUR";
    r["amount_basis"] = "GROSS";
    r["fiscal_period"] = "2026-07";
  }
  return r;
}

// The fallback applies only when the variable is unset. One that is set but empty comes back as an
// empty string.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An error ends
// the process at once with status 9, because a line that cannot be delivered leaves the helper
// nothing to report.
void write_all_fd(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) {
      ::_exit(9);
    }
    done += static_cast<std::size_t>(n);
  }
}

int helper_write(const std::string& path, std::int64_t count, bool spooled, std::int64_t disclose) {
  Book book(ALPHA, path, BookOptions{spooled});
  // Starting at the present height makes the job resumable: a book that already holds 40 of 100
  // entries gets numbers 40 to 99, and a book that is long enough gets none.
  for (std::int64_t i = book.height(); i < count; ++i) {
    book.append(make_record("D-" + std::to_string(i), i));
  }
  std::vector<Entry> entries = book.entries();
  auto sealed = snapshot::build(ALPHA, entries, 0, std::string(snapshot::SNAPSHOT_GENESIS), "2026-07");
  Json d = Json::object();
  // at throws for a position outside the book. A negative one becomes a huge unsigned number in
  // the cast and is refused the same way; the caller turns the exception into status 5.
  const Entry& e = entries.at(static_cast<std::size_t>(disclose));
  d["record"] = *e.record;
  d["record_hash"] = e.record_hash;
  d["snapshot"] = sealed.snapshot.body();
  d["snapshot_hash"] = sealed.snapshot.snapshot_hash();
  // The path wants an index into the sealed leaves, not a book position, so the first sealed
  // position is subtracted.
  d["path"] = snapshot::path_to_json(snapshot::merkle_path(sealed.leaves, disclose - sealed.snapshot.from_seq));
  platform::write_atomic(path + ".disclosure.json", d.dump() + "\n");
  return 0;
}

// Prints a single result line and returns a matching status: 0 for a sound book, 3 for a refusal
// with its code, 4 for another exception. The BookError handler stands first so that a refusal
// keeps its code.
int helper_open(const std::string& path, bool spooled) {
  try {
    Book book(ALPHA, path, BookOptions{spooled});
    book.verify();
    std::printf("BOOK %lld %s\n", static_cast<long long>(book.height()), book.head().c_str());
    return 0;
  } catch (const BookError& e) {
    std::printf("BOOK %s %s\n", e.code().c_str(), e.detail().c_str());
    return 3;
  } catch (const std::exception& e) {
    std::printf("BOOK error %s\n", e.what());
    return 4;
  }
}

[[noreturn]] void helper_append(const std::string& path, bool spooled, const std::string& prefix) {
  Book book(ALPHA, path, BookOptions{spooled});
  for (std::int64_t i = 0;; ++i) {
    // The counter restarts at 0 in every new process, so the prefix keeps document numbers of
    // different runs apart. The acknowledged position is the one the book gave, not i.
    Entry e = book.append(make_record(prefix + "-" + std::to_string(i), i));
    // Written only after append returned: every line on the pipe is an
    // acknowledged append.
    write_all_fd(1, "ACK " + std::to_string(e.seq) + " " + e.entry_hash + "\n");
  }
}

// The helper's entry: started as
//   <binary> --gtest_also_run_disabled_tests --gtest_filter=BookHelper.DISABLED_Run
// with ZELEDGE_BOOK_HELPER naming the job. It ends the process itself, so
// the test runner never reports it; protocol lines start with "ACK " or
// "BOOK ", everything else on standard output is the runner's own chatter.
TEST(BookHelper, DISABLED_Run) {
  std::string mode = env_or("ZELEDGE_BOOK_HELPER", "");
  ASSERT_FALSE(mode.empty()) << "run only as a helper process";
  // Text the runner has buffered goes out before the helper writes to descriptor 1 directly;
  // otherwise it could come out after protocol lines or in the middle of them.
  std::fflush(stdout);
  std::string path = env_or("ZELEDGE_BOOK_PATH", "");
  bool spooled = env_or("ZELEDGE_BOOK_SPOOLED", "0") == "1";
  // Status 2 stands if the mode matches none of the three jobs.
  int rc = 2;
  try {
    if (mode == "write") {
      rc = helper_write(path, std::stoll(env_or("ZELEDGE_BOOK_COUNT", "1")), spooled,
                        std::stoll(env_or("ZELEDGE_BOOK_DISCLOSE", "0")));
    } else if (mode == "open") {
      rc = helper_open(path, spooled);
    } else if (mode == "append") {
      helper_append(path, spooled, env_or("ZELEDGE_BOOK_PREFIX", "A"));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper failed: %s\n", e.what());
    rc = 5;
  }
  // _exit does not flush stdio, so without this the line that helper_open printed into a pipe
  // could be lost.
  std::fflush(stdout);
  ::_exit(rc);
}

// A pid of -1 marks a child that was not started. The reading end in out belongs to the caller,
// who closes it.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts this same binary again as the appending helper, with its standard output joined to a
// pipe. A failed pipe or fork leaves pid at -1, which the caller checks.
Child spawn_appender(const std::string& path, bool spooled, const std::string& prefix) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("ZELEDGE_BOOK_HELPER", "append", 1);
    ::setenv("ZELEDGE_BOOK_PATH", path.c_str(), 1);
    ::setenv("ZELEDGE_BOOK_SPOOLED", spooled ? "1" : "0", 1);
    ::setenv("ZELEDGE_BOOK_PREFIX", prefix.c_str(), 1);
    ::execl("/proc/self/exe", "book_slow_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=BookHelper.DISABLED_Run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's writing end is closed by now. Were it still open, a reader would wait forever
  // after the child's death, because the pipe would never report its end.
  return {pid, fds[0]};
}

// Reads every whole "seq hash" line the child managed to write.
void collect_acks(int fd, std::string& pending, std::map<std::int64_t, std::string>& acked) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of pipe and a read error both stop the reading; the text gathered so far is still split
    // into lines.
    if (n <= 0) {
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t nl;
  // Only text up to a line feed counts. A line cut short by the kill stays in pending and is not
  // taken as acknowledged.
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    // The test runner's own output shares the pipe and is skipped.
    if (line.rfind("ACK ", 0) != 0) {
      continue;
    }
    // The position starts at index 4, after "ACK ". In "ACK 12 ab" the next blank is at 6, so two
    // characters are the position and the rest from 7 is the hash.
    auto space = line.find(' ', 4);
    acked[std::stoll(line.substr(4, space - 4))] = line.substr(space + 1);
  }
}

TEST(BookCrash, KilledAppenderNeverLosesAnAcknowledgedAppend) {
  char tmpl[] = "/tmp/zeledge-book-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/edge/book.jsonl";
  // The fixed seed repeats the same delays in every run, though what the child has reached by then
  // still varies.
  std::mt19937 rng(20260718);
  // Acknowledgements pile up over all rounds, so each round checks again that older appends
  // survived the later crashes.
  std::map<std::int64_t, std::string> acked;
  int recovered = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    // Odd rounds write in the spooled regime and even ones in memory. The check below opens the
    // book in the opposite regime, so each must read what the other left behind.
    bool spooled = round % 2 == 1;
    Child child = spawn_appender(path, spooled, "R" + std::to_string(round));
    ASSERT_GT(child.pid, 0);
    // Kill at a random moment: sometimes before the book is even open.
    std::uniform_int_distribution<int> delay_us(0, 100000);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // A child that exited by itself, for instance because the helper failed, would show an exit
    // status instead of a signal.
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    std::string pending;
    collect_acks(child.out, pending, acked);
    ::close(child.out);

    // This book is closed at the end of the round, before the next child opens the same file.
    Book book(ALPHA, path, BookOptions{!spooled});
    book.verify();
    recovered += book.recovered_tail() ? 1 : 0;
    std::int64_t h = book.height();
    for (const auto& [seq, hash] : acked) {
      // The height may exceed what was acknowledged, since a kill can fall between the append and
      // its line on the pipe. The reverse would be a lost append.
      ASSERT_LT(seq, h) << "round " << round;
      auto e = book.entry_at(seq);
      ASSERT_TRUE(e.has_value());
      ASSERT_EQ(e->entry_hash, hash) << "round " << round << " seq " << seq;
    }
  }
  std::fprintf(stderr, "crash loop: %d rounds, %zu acknowledged appends, %d torn tails recovered\n", rounds,
               acked.size(), recovered);
  // Guards against a run in which every kill came too early and nothing was checked.
  EXPECT_GT(acked.size(), 0u);
  fs::remove_all(dir);
}

TEST(BookScale, SpooledBookOfManyEntriesReopensFlat) {
  // tmpfs where there is one: this is about the spooled regime over a long
  // file, not about the disk.
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl_s = base + "/zeledge-book-scale-XXXXXX";
  // mkdtemp writes the final name into its argument, so it gets a writable buffer that ends in a
  // zero byte.
  std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
  tmpl.push_back('\0');
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl.data();
  std::string path = dir + "/book.jsonl";
  const std::int64_t n = 20000;
  std::vector<std::string> hashes;
  {
    Book book(ALPHA, path, BookOptions{true});
    for (std::int64_t i = 0; i < n; ++i) {
      hashes.push_back(book.append(make_record("S-" + std::to_string(i), i)).record_hash);
      // Releases memory after every thousand entries: at i = 999 the trim point is 1000, so the
      // entries written so far are let go.
      if (i % 1000 == 999) {
        book.trim(i + 1);
      }
    }
  }
  Book book(ALPHA, path, BookOptions{true});
  EXPECT_EQ(book.height(), n);
  EXPECT_EQ(book.record_hashes(0, n - 1), hashes);
  EXPECT_EQ(book.entries_since(n - 3).size(), 3u);
  EXPECT_EQ(book.entry_at(12345)->record_hash, hashes[12345]);
  EXPECT_EQ(book.by_record_hash(hashes[777])->seq, 777);
  book.verify();
  // Sealing a period reads only that period's hashes.
  std::vector<snapshot::Digest> leaves;
  // Both ends are included, so 100 to 199 gives 100 leaves.
  for (const std::string& h : book.record_hashes(100, 199)) {
    leaves.push_back(snapshot::leaf_hash(h));
  }
  EXPECT_EQ(snapshot::merkle_root(leaves), snapshot::build(
                                               ALPHA,
                                               [&] {
                                                 // This run has 19900 entries, from 100 to the end,
                                                 // and the resize keeps the first 100. Both sides
                                                 // then cover positions 100 to 199, one from the
                                                 // stored hashes and one from the entries themselves.
                                                 std::vector<Entry> run = book.entries_since(100);
                                                 run.resize(100);
                                                 return run;
                                               }(),
                                               0, std::string(snapshot::SNAPSHOT_GENESIS), "p")
                                               .snapshot.root);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zeledge
