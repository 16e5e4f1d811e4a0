/*
 * Checks a simulated trading network in process, and the built zeledge binary as a child process.
 * The network tests build companies, run a trade between two of them, then have the buyer's edge
 * review the seller's records with the relation references that the trade returned. The demo tests
 * judge the command by its exit status and by fragments of its output, so spacing and wording in
 * the expected strings count. The bind-device tests point the binary at an in-process HTTP server
 * that keeps the last request body, so both ends of the exchange can be examined.
 */
#include "zeledge/testbed_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/http.h"
#include "support/run.h"
#include "zeledge/canonical.h"
#include "zeledge/enrollment.h"
#include "zeledge/json.h"

namespace zeledge {
namespace {

namespace fs = std::filesystem;
using testsupport::binary;
using testsupport::run;

// The process id keeps parallel test processes apart and the name keeps the tests of one process
// apart. Removing the path first matters because an ASSERT that returns early skips the caller's
// own cleanup, and a later process may get the same id.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("zeledge-testbed-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(Network, NamesSystemsAndCodesByPosition) {
  testbed::Network net = testbed::build_network(5);
  ASSERT_EQ(net.companies.size(), 5u);
  // Four systems rotate by index, so the fifth company (4 mod 4 = 0) is back on the first one.
  const char* systems[] = {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO", "DUZI-ZOVOZO", "SAP-S4HANA"};
  for (int i = 0; i < 5; ++i) {
    const auto& c = *net.companies[static_cast<std::size_t>(i)];
    EXPECT_EQ(c.system_id, systems[i]);
    // Names count from one while the index counts from zero: index 0 gives co01. The literal zero
    // in the prefix holds only below ten companies.
    EXPECT_EQ(c.member_id(), "urn:zeledge:member:co0" + std::to_string(i + 1));
    EXPECT_EQ(c.company_code, "C00" + std::to_string(i + 1));
    EXPECT_EQ(c.member.legal_name, "Company 0" + std::to_string(i + 1) + " d.o.o.");
  }
  // An explicit list takes the place of the default rotation, and nullopt passes no directory for
  // the books.
  testbed::Network market = testbed::build_network(2, std::nullopt, {"ARIBA-CXML", "ALIBABA-TRADE"});
  EXPECT_EQ(market.companies[0]->system_id, "ARIBA-CXML");
  EXPECT_EQ(market.companies[1]->system_id, "ALIBABA-TRADE");
  auto t = testbed::run_trade(*market.companies[0], *market.companies[1], "MKT-1");
  // The seller's reference selects the records handed over, while the buyer's reference names the
  // relation in the book that does the reviewing. They are separate fields of the trade result and
  // must not be swapped.
  EXPECT_TRUE(market.companies[0]
                  ->edge->review_against(market.companies[1]->edge->records(t.seller_relation), t.buyer_relation)
                  .agreed());
}

TEST(Network, BooksOnDiskAreNamedAfterTheMember) {
  fs::path dir = temp_dir("books");
  {
    // The inner scope destroys the network before the files are examined, so the checks below see
    // what is left on disk with no live book behind it.
    testbed::Network net = testbed::build_network(2, dir);
    testbed::run_trade(*net.companies[0], *net.companies[1], "C-1");
  }
  EXPECT_TRUE(fs::exists(dir / "co01.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "co02.jsonl"));
  // The independent verifier re-derives every hash from the file.
  std::string cmd = "python3 " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py book " +
                    (dir / "co01.jsonl").string() + " >/dev/null";
  // Zero here means that the shell found python3 and the script exited with success. Only its
  // standard output is discarded, so a complaint on standard error still shows in the test log.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(dir);
}

// Twenty companies on every rotated system, each trading with the next:
// every pair agrees on every event without ever talking.
TEST(Network, TwentyCompaniesPairAcrossSystems) {
  testbed::Network net = testbed::build_network(20);
  for (std::size_t i = 0; i < net.companies.size(); ++i) {
    auto& buyer = *net.companies[i];
    // The modulo closes the ring: company 19 buys from company 0. Each company therefore buys once
    // and sells once, and the relation references keep its two trades apart in the review.
    auto& seller = *net.companies[(i + 1) % net.companies.size()];
    auto t = testbed::run_trade(buyer, seller, "C-" + std::to_string(i));
    auto report = buyer.edge->review_against(seller.edge->records(t.seller_relation), t.buyer_relation);
    EXPECT_TRUE(report.agreed()) << buyer.system_id << " x " << seller.system_id << "\n" << report.text();
    // Agreed events yield findings too, so a clean trade gives seven. The count rules out a review
    // that agrees only because it compared nothing.
    EXPECT_EQ(report.findings.size(), 7u);
  }
}

// One demo run: the fault to inject, the record count printed for each book, and text that must
// appear in the output.
struct FaultCase {
  const char* fault;
  int buyer_records;
  int seller_records;
  std::vector<std::string> expected;  // lines the demo must print
};

TEST(DemoCommand, CleanRunAndEveryFault) {
  // Counts alone do not reveal every fault. A mismatched amount or a partial delivery leaves seven
  // records on both sides and shows only in the finding lines, and the refused second invoice adds
  // no record. The silent seller has an empty book.
  std::vector<FaultCase> cases = {
      {"none", 7, 7, {"verdict: agreed on every event", "verifies offline: true"}},
      {"missing_goods_receipt", 6, 6, {"ABSENT     GOODS_RECEIPT", "1 disputed event(s)"}},
      {"amount_mismatch", 7, 7, {"DIFFERS    INVOICE             INV-B-08-2026 the two books disagree on amount"}},
      {"partial_delivery", 7, 7, {"SHORTFALL  GOODS_RECEIPT", "WIDGET-A: sent 100, received 80"}},
      {"duplicate_invoice",
       7,
       7,
       {"the second invoice under the same number was refused: REFUSED_EVENT_ALREADY_RECORDED"}},
      {"silent_counterparty", 7, 0, {"snapshot: nothing to seal \xe2\x80\x94 silence is free", "6 disputed event(s)"}},
  };
  for (const auto& c : cases) {
    auto r = run(binary("zeledge") + " demo --fault " + c.fault, "");
    // A disputed trade still exits with 0: the status says that the demo ran, and the verdict is
    // in the text.
    EXPECT_EQ(r.status, 0) << c.fault << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("fault injected: " + std::string(c.fault)), std::string::npos);
    // The labels are padded to one width, buyer with three spaces (5 + 3) and seller with two (6 +
    // 2), so both counts start in the same column.
    EXPECT_NE(r.out.find("buyer   book: " + std::to_string(c.buyer_records) + " records"), std::string::npos)
        << c.fault << "\n"
        << r.out;
    EXPECT_NE(r.out.find("seller  book: " + std::to_string(c.seller_records) + " records"), std::string::npos)
        << c.fault;
    for (const auto& line : c.expected) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.fault << " lacks " << line << "\n" << r.out;
    }
    bool disclosed = r.out.find("disclosure for the invoice") != std::string::npos;
    EXPECT_EQ(disclosed, std::string(c.fault) != "silent_counterparty") << c.fault;
  }
}

TEST(DemoCommand, HeaderListsFourCompaniesAndCountsTheRest) {
  auto r = run(binary("zeledge") + " demo --companies 5", "");
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can match only at the very start, which pins the title as
  // the first output.
  EXPECT_EQ(r.out.rfind("ZELedge testbed \xe2\x80\x94 5 simulated companies (semantics, not scale)\n\n", 0), 0u);
  EXPECT_NE(r.out.find("  Company 04 d.o.o.      urn:zeledge:member:co04          on DUZI-ZOVOZO\n"),
            std::string::npos);
  // The search covers the whole output, so the fifth company may appear only inside the "1 more"
  // count.
  EXPECT_EQ(r.out.find("Company 05"), std::string::npos);
  EXPECT_NE(r.out.find("  \xe2\x80\xa6 and 1 more\n"), std::string::npos);
  EXPECT_NE(r.out.find("  contract SLA-BR-2 \xc2\xb7 relation "), std::string::npos);
}

TEST(DemoCommand, RefusesWhatItCannotRun) {
  // Too few companies must give exactly 2, while an unknown fault only has to fail.
  EXPECT_EQ(run(binary("zeledge") + " demo --companies 1", "").status, 2);
  EXPECT_NE(run(binary("zeledge") + " demo --fault nonsense", "").status, 0);
  auto none = run(binary("zeledge"), "");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.out.find("demo"), std::string::npos);
}

// A small stand-in for the Vudarir's enrollment door.
class FakeVudarir {
 public:
  // Selects the reply: an acceptance that echoes the caller's member id, a 409, a well-formed
  // receipt for a different member, or a body that is not JSON.
  enum class Mode { kAccept, kConflict, kOtherMember, kNotJson };
  explicit FakeVudarir(Mode mode) : mode_(mode) {
    server_.route("POST", "/v1/enroll/device", [this](const platform::http::ServerRequest& req) {
      // The handler runs while the test thread goes on, so received_ is written and read under the
      // lock. The body is stored before the mode is looked at, which also records requests that
      // are then refused.
      std::lock_guard<std::mutex> lock(mu_);
      received_ = req.body;
      Json doc = parse_json(req.body);
      switch (mode_) {
        case Mode::kConflict:
          return platform::http::ServerResponse::json(R"({"error": "already bound"})", 409);
        case Mode::kNotJson:
          return platform::http::ServerResponse::text("<html>oops</html>");
        case Mode::kOtherMember:
          return platform::http::ServerResponse::json(
              R"({"member_id": "urn:zeledge:member:other", "decision_ref": "D-1", "device_ref": "V-1"})");
        case Mode::kAccept:
          break;
      }
      Json answer = Json::object();
      answer["member_id"] = doc["member_id"];
      answer["decision_ref"] = "DEC-42";
      answer["device_ref"] = "DEV-7";
      // A field the client has no use for, sent to show that the receipt keeps the answer whole.
      answer["zeta"] = "kept";
      return platform::http::ServerResponse::json(dumps(answer));
    });
    port_ = server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  Mode mode_;
  platform::http::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::string received_;
};

std::string bind_command(const fs::path& dir, const std::string& url) {
  return binary("zeledge") + " bind-device --data " + dir.string() + " --chamber-url " + url +
         " --member-id urn:zeledge:member:co01 --edge-id edge-1 --install-version 0.2.0 --install-hash " +
         std::string(64, 'a') + " --capability market --capability zoderid";
}

TEST(BindDeviceCommand, WritesTheReceiptAndPrintsTheBoundLine) {
  FakeVudarir vudarir(FakeVudarir::Mode::kAccept);
  fs::path dir = temp_dir("bind");
  auto r = run(bind_command(dir, vudarir.url()), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"status\": \"DEVICE_BOUND\", \"member_id\": \"urn:zeledge:member:co01\", \"decision_ref\": \"DEC-42\"}\n");
  std::string receipt = testsupport::slurp_file(dir / "chamber-device-bind.json");
  // The receipt is the service's answer rewritten with sorted keys, a two-space indent and a final
  // newline. It keeps device_ref and zeta, which the printed line leaves out.
  EXPECT_EQ(receipt,
            "{\n  \"decision_ref\": \"DEC-42\",\n  \"device_ref\": \"DEV-7\",\n  \"member_id\": "
            "\"urn:zeledge:member:co01\",\n  \"zeta\": \"kept\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "chamber-device-bind.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What reached the service is the signed document, with the capabilities
  // made distinct and sorted, and its signature checks out.
  Json sent = parse_json(vudarir.received());
  EXPECT_EQ(sent["capabilities"], Json::array({"market", "zoderid"}));
  std::string sig = platform::from_hex(sent["signature_hex"].get<std::string>());
  std::string pub = platform::from_hex(sent["device_pub_hex"].get<std::string>());
  Json unsigned_doc = sent;
  // A signature cannot cover itself, so the field is taken out of a copy before the signed message
  // is rebuilt. The key comes from the same document, so this shows that the document is
  // consistent with itself.
  unsigned_doc.erase("signature_hex");
  EXPECT_TRUE(platform::Ed25519::verify(pub, enrollment_message(unsigned_doc), sig));
  fs::remove_all(dir);
}

TEST(BindDeviceCommand, EachRefusalStopsWithItsLine) {
  struct Case {
    FakeVudarir::Mode mode;
    const char* err_has;
  } cases[] = {
      {FakeVudarir::Mode::kConflict, "DEVICE-BIND-STOP: "},
      {FakeVudarir::Mode::kOtherMember, "DEVICE-BIND-STOP: "},
      {FakeVudarir::Mode::kNotJson, "DEVICE-BIND-STOP: "},
  };
  for (const auto& c : cases) {
    FakeVudarir vudarir(c.mode);
    fs::path dir = temp_dir("bind-refused");
    auto r = run(bind_command(dir, vudarir.url()), "");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_has, 0), 0u) << r.err;
    // A refused bind must leave no receipt behind, even when the service answered with a
    // well-formed one for another member.
    EXPECT_FALSE(fs::exists(dir / "chamber-device-bind.json"));
    fs::remove_all(dir);
  }
  fs::path dir = temp_dir("bind-unreachable");
  // Nothing is expected to listen on port 1, so the connection itself fails. That must end with
  // the same status and prefix as a refusal the service sent.
  auto r = run(bind_command(dir, "http://127.0.0.1:1"), "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("DEVICE-BIND-STOP: ", 0), 0u) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zeledge
