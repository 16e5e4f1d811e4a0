// `zeledge verify` over books the edge worker wrote, and its peak memory as
// the book grows. The binary doubles as a helper (VerifyHelper below) that
// writes a long book through the worker's own edge code, for the memory
// script (scripts/verify-memory) and the benchmark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "kavzeledge/edge_worker.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/run.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/edge.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace kavzeledge {
namespace {

using namespace std::chrono_literals;
using zeledge::Json;
namespace fs = std::filesystem;

const std::string OWN = "urn:zeledge:member:acme";
const std::string BETA = "urn:zeledge:member:beta";

std::string fresh_dir() {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string tmpl = base + "/zeledge-verify-worker-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make " + tmpl);
  }
  return tmpl;
}

std::string import_line(int i) {
  const std::string no = "INV-" + std::to_string(i);
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = no;
  f.doc_date = "2026-07-20";
  f.amount = std::to_string(100 + i) + ".00";
  f.currency = "EUR";
  Json request = Json::object();
  request["id"] = "imp-" + std::to_string(i);
  request["role"] = "BUYER";
  request["period"] = "2026-07-" + std::to_string(i);
  request["system"] = "DUZI-ZOVOZO";
  request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
  request["contract_no"] = no;
  request["counterparty_id"] = BETA;
  Json line = Json::object();
  line["command"] = "import";
  line["request"] = request;
  return zeledge::dumps(line);
}

// Imports n documents through the worker's pipe; it seals after each.
void worker_writes(const std::string& dir, int n) {
  Json config = default_edge_config();
  config["member_id"] = OWN;
  config["counterparties"] = Json::array({BETA});
  platform::write_atomic(dir + "/" + EDGE_CONFIG_FILE, edge_config_text(config));
  platform::SpawnOptions options;
  options.stderr_mode = platform::StderrMode::discard;
  platform::ChildProcess w({std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker", "--data", dir},
                           options);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(w.write_line(import_line(i), 30s));
    std::string out;
    ASSERT_EQ(w.read_line(out, 60s), platform::ChildProcess::ReadResult::line);
    ASSERT_EQ(zeledge::parse_json(out)["ok"], true) << out;
  }
  w.close_stdin();
  ASSERT_TRUE(w.wait_for(30s).has_value());
}

std::string zeledge_binary() {
  return std::string(ZELEDGE_BINARY_DIR) + "/zeledge";
}

// Peak resident set of one `zeledge verify` run, in KiB, from GNU time.
long peak_kib(const std::string& book, std::string* out) {
  testsupport::RunResult r = testsupport::run("/usr/bin/time -v " + zeledge_binary() + " verify " + book, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  *out = r.out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.err, m, std::regex("Maximum resident set size \\(kbytes\\): (\\d+)"))) << r.err;
  return m.empty() ? -1 : std::stol(m[1]);
}

TEST(VerifyWorkerBooks, BooksTheWorkerWroteVerifyInFlatMemory) {
  if (!fs::exists("/usr/bin/time")) {
    GTEST_SKIP() << "GNU time is not installed";
  }
  long one = 0;
  for (int n : {1, 10000}) {
    const std::string dir = fresh_dir();
    worker_writes(dir, n);
    const std::string book = dir + "/" + BOOK_FILE;
    std::string out;
    long kib = peak_kib(book, &out);
    std::string last;
    {
      platform::LineReader reader(book);
      std::string line;
      while (reader.next(line)) {
        last = line;
      }
    }
    const std::string head = zeledge::parse_json(last)["entry_hash"].get<std::string>();
    const std::string count = n == 1 ? "1 entry, 1 snapshot" : "10,000 entries, 10,000 snapshots";
    EXPECT_EQ(out, "verifies: " + count + ", chain head " + head + "\n");
    std::printf("zeledge verify of a worker book of %d entries: peak %ld KiB\n", n, kib);
    if (n == 1) {
      one = kib;
    } else {
      // Flat: a book 10,000 times longer, with as many snapshots, costs no
      // more than a few MiB of cache over a book of one entry.
      EXPECT_LT(kib, one + 6 * 1024) << "one entry: " << one << " KiB";
    }
    // The independent verifier agrees, seals included.
    testsupport::RunResult py =
        testsupport::run("python3 " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py snapshots " +
                             book + " " + book + ".snapshots.sqlite",
                         "");
    EXPECT_EQ(py.status, 0) << py.out << py.err;
    EXPECT_EQ(py.out, "OK " + std::to_string(n) + " entries, " + std::to_string(n) + " snapshots, head " + head + "\n");
    fs::remove_all(dir);
  }
}

// Writes a long book as the worker's edge does (spooled book, custody journal
// beside it), sealing every ZELEDGE_VERIFY_SEAL_EVERY records. Started as
//   <binary> --gtest_also_run_disabled_tests --gtest_filter=VerifyHelper.DISABLED_Write
// with ZELEDGE_VERIFY_BOOK and ZELEDGE_VERIFY_COUNT set.
TEST(VerifyHelper, DISABLED_Write) {
  const char* path = std::getenv("ZELEDGE_VERIFY_BOOK");
  ASSERT_NE(path, nullptr) << "run only as a helper process";
  const long count = std::atol(std::getenv("ZELEDGE_VERIFY_COUNT") ? std::getenv("ZELEDGE_VERIFY_COUNT") : "1");
  const long every =
      std::atol(std::getenv("ZELEDGE_VERIFY_SEAL_EVERY") ? std::getenv("ZELEDGE_VERIFY_SEAL_EVERY") : "1");
  auto registry = std::make_shared<zeledge::MemberRegistry>();
  registry->register_member(zeledge::Member(OWN, "Acme d.o.o.", "HR", "SAP-S4HANA"));
  registry->register_member(zeledge::Member(BETA, "Beta d.o.o.", "HR", "SAP-S4HANA"));
  zeledge::EdgeOptions o;
  o.book_path = path;
  o.spool = true;
  zeledge::ZELedge edge(
      OWN, registry, std::make_shared<zeledge::adapters::ErpAdapter>(zeledge::adapters::adapter_for("SAP-S4HANA")), o);
  zeledge::Relation rel = edge.open_relation("HS-1", BETA, "SELLER");
  for (long i = edge.book().height(); i < count; ++i) {
    zeledge::testbed::NativeFacts f;
    f.company_code = "C001";
    f.document_no = "RE-" + std::to_string(i);
    f.doc_date = "2026-07-20";
    f.amount = std::to_string(100 + i % 100000) + ".50";
    f.currency = "EUR";
    edge.record(zeledge::testbed::native_document("SAP-S4HANA", "INVOICE", f), rel);
    if ((i + 1) % every == 0 || i + 1 == count) {
      edge.seal("2026-07-" + std::to_string(i));
    }
  }
  std::printf("VERIFY wrote %lld entries, %zu snapshots\n", static_cast<long long>(edge.book().height()),
              edge.sealed().size());
  edge.close();
}

}  // namespace
}  // namespace kavzeledge
