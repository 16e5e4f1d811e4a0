/*
 * Drives AccountingClient against a fake accounting service, and against small in-process HTTP
 * servers for transport failures. A read takes two requests: the client fetches a challenge,
 * checks it, signs with the device wallet and then sends the signed read. Fixture ties the pieces
 * together, with one data directory for the client and its binding receipt, and a service that has
 * been told the same public key. Tests steer the service through its control addresses or rewrite
 * the receipt, then compare the refusal code, the request log and the signature count to show how
 * far a read got.
 */
#include "kavzeledge/accounting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kavzeledge/hackathon.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "support/python_service.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::AccountingClient;
using kavzeledge::AccountingError;
using kavzeledge::AccountingOptions;
using testsupport::PythonService;
using testsupport::TempDir;
using zeledge::Json;

const std::string MEMBER = "urn:zeledge:member:alpha";

// The hackathon client's key, with every signature counted.
class CountingWallet : public kavzeledge::DeviceWallet {
 public:
  explicit CountingWallet(std::shared_ptr<kavzeledge::HackathonClient> client) : client_(std::move(client)) {}
  const std::string& directory() const override { return client_->directory(); }
  bool has_device_key() const override { return client_->has_device_key(); }
  std::string public_key() override { return client_->public_key(); }
  std::string sign(std::string_view message) override {
    // Counted before the call is passed on, so an attempt that throws still shows up, and an
    // unchanged count means the wallet was not asked to sign.
    ++signatures;
    return client_->sign(message);
  }
  std::atomic<int> signatures{0};

 private:
  std::shared_ptr<kavzeledge::HackathonClient> client_;
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the action and gives back the code of the AccountingError it throws. Any other exception
// passes through and fails the test, and a normal return gives a text that matches none of the
// expected codes, so a missing refusal shows up as a plain mismatch.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AccountingError& e) {
    return e.code();
  }
  return "no refusal";
}

// Members are built in the order they stand here and later ones use earlier ones: service needs
// work.path(), client needs data.path() and wallet needs client. Destruction runs in reverse, so
// the service goes before its work directory does.
struct Fixture {
  TempDir work{"fake-accounting"};
  PythonService service{"fake_accounting.py", {"--workdir", work.path()}};
  TempDir data;
  std::shared_ptr<kavzeledge::HackathonClient> client = kavzeledge::HackathonClient::open(data.path());
  std::shared_ptr<CountingWallet> wallet = std::make_shared<CountingWallet>(client);
  // Taken once, so the client's clock stands still and a test can put an expiry exactly on a
  // boundary, such as now + 60 against now + 61.
  std::int64_t now = unix_now();

  Fixture() {
    // Opening the client does not make a key, as NoKeyFileIsRefusedAndNoneIsMade shows, so it is
    // this public_key() call that leaves the later reads a key to sign with.
    service.control("/control/member", {{"member_id", MEMBER}, {"public_key", client->public_key()}});
    write_receipt(receipt());
  }
  // A receipt that passes. The member stands both at the top and in device_doc, and the client
  // checks each copy as well as the key, so cases start from this value and spoil a part of it.
  Json receipt() {
    return {{"member_id", MEMBER},
            {"device_ref", "dref-1"},
            {"decision_ref", "dec-1"},
            {"device_doc", {{"member_id", MEMBER}, {"device_pub_hex", client->public_key()}}}};
  }
  void write_receipt(const Json& r) { platform::write_atomic(data.file("chamber-device-bind.json"), r.dump()); }
  AccountingClient accounting() {
    AccountingOptions options;
    options.clock = [t = now] { return t; };
    // The client has to drop the added slash, or the logged path would not be exactly
    // /accounting/challenge.
    return AccountingClient(wallet, MEMBER, service.base_url() + "/", options);
  }
  // Counts over the whole life of the service, so the requests of one step are the difference
  // between two calls.
  std::size_t sent(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : service.log()) {
      n += entry.at("path") == path;
    }
    return n;
  }
};

TEST(AccountingClient, SignedReadsPassAndVerifyWithOpenssl) {
  Fixture f;
  AccountingClient accounting = f.accounting();
  Json balance = accounting.balance();
  EXPECT_EQ(balance.at("balance"), "1500000");
  EXPECT_EQ(balance.at("unit"), "micro-VORTAN");
  std::string txn(64, 'a');
  EXPECT_EQ(accounting.transaction(txn).at("state"), "SETTLED");
  // Non-ASCII and DEL in the payload: the request hash escapes them exactly
  // as the service's own writer does, or the signing inputs would differ.
  Json payload = {{"participant_id", MEMBER}, {"note", "Caf\xc3\xa9 \x7f \xf0\x9f\x98\x80"}};
  EXPECT_EQ(accounting.read("accounting.balance", payload).at("participant_id"), MEMBER);
  EXPECT_EQ(f.wallet->signatures, 3);

  nlohmann::json log = f.service.log();
  // Three reads give six entries, each a challenge followed by its signed read: challenges stand
  // at 0, 2 and 4, reads at 1, 3 and 5. The control call made by Fixture is not among them.
  ASSERT_EQ(log.size(), 6u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.at("user_agent"), "KAV-ZELedge (accounting read)");
    EXPECT_EQ(entry.at("content_type"), "application/json");
    EXPECT_EQ(entry.at("accept"), "application/json");
  }
  EXPECT_EQ(log[0].at("path"), "/accounting/challenge");
  EXPECT_EQ(
      log[0].at("body"),
      Json({{"principal", MEMBER}, {"operation", "accounting.balance"}, {"payload", {{"participant_id", MEMBER}}}}));
  EXPECT_EQ(log[3].at("body").at("payload").at("txn_id"), txn);
  for (std::size_t i : {1u, 3u, 5u}) {
    // Ends the test on a failure, because the lines below rely on the evidence files of a verified
    // read.
    ASSERT_EQ(log[i].at("verified"), true);
    std::string folder = log[i].at("evidence");
    // Repeats the check with openssl on the saved key, signing input and signature, so the result
    // does not rest on the service's own verified flag. With -rawin openssl takes the message
    // itself and not a digest of it.
    EXPECT_EQ(
        testsupport::run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + folder + "/public.der -rawin -in " +
                             folder + "/signing_input.bin -sigfile " + folder + "/signature.bin",
                         "")
            .status,
        0);
    EXPECT_EQ(platform::base64_decode(log[i].at("body").at("signature").get<std::string>()).size(), 64u);
  }
}

TEST(AccountingClient, RefusalsSignAndSendNothingAfterTheirCheck) {
  Fixture f;
  // The challenges number tells where the read must stop: 0 means the receipt was refused before
  // any request, 1 means a challenge was fetched and then rejected before signing.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string code;
    std::size_t challenges;  // challenge requests sent
  };
  const std::int64_t now = f.now;
  // An expiry has to be a whole number later than now and at most 60 seconds ahead. So now and now
  // + 61 are refused, and now + 30 is refused as text or as a real number although its value lies
  // inside the window. The two flip_byte cases change an inner byte and the last one, so a
  // comparison that stopped early would miss the second.
  std::vector<Case> cases = {
      {"expired",
       [&] {
         f.service.control("/control/challenge", {{"expires_at", now - 1}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"expiring now",
       [&] {
         f.service.control("/control/challenge", {{"expires_at", now}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"61 seconds ahead",
       [&] {
         f.service.control("/control/challenge", {{"expires_at", now + 61}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"expiry as text",
       [&] {
         f.service.control("/control/challenge", {{"expires_at", std::to_string(now + 30)}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"expiry as a real number",
       [&] {
         f.service.control("/control/challenge", {{"expires_at", now + 30.0}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"63-character nonce",
       [&] {
         f.service.control("/control/challenge", {{"nonce", std::string(63, 'n')}});
       },
       "ACCOUNTING_CHALLENGE_INVALID", 1},
      {"signing input one byte off",
       [&] {
         // The case before asked for a short nonce, yet this one expects a mismatch and not an
         // invalid challenge, so an override must not outlive the next control call.
         f.service.control("/control/challenge", {{"flip_byte", 30}});
       },
       "ACCOUNTING_CHALLENGE_MISMATCH", 1},
      {"signing input off in its last byte",
       [&] {
         f.service.control("/control/challenge", {{"flip_byte", -1}});
       },
       "ACCOUNTING_CHALLENGE_MISMATCH", 1},
      {"receipt for another member",
       [&] {
         Json r = f.receipt();
         // Both copies are changed alike, so the receipt agrees with itself and can be refused
         // only by comparing it with the member the client was built for.
         r["member_id"] = "urn:zeledge:member:other";
         r["device_doc"]["member_id"] = "urn:zeledge:member:other";
         f.write_receipt(r);
       },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
      {"receipt whose document names another member",
       [&] {
         Json r = f.receipt();
         r["device_doc"]["member_id"] = "urn:zeledge:member:other";
         f.write_receipt(r);
       },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
      {"receipt for another key",
       [&] {
         Json r = f.receipt();
         r["device_doc"]["device_pub_hex"] = std::string(64, 'b');
         f.write_receipt(r);
       },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
      {"receipt without a decision",
       [&] {
         Json r = f.receipt();
         r.erase("decision_ref");
         f.write_receipt(r);
       },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
      {"receipt that is not JSON", [&] { platform::write_atomic(f.data.file("chamber-device-bind.json"), "{"); },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
      {"no receipt", [&] { platform::remove_file(f.data.file("chamber-device-bind.json")); },
       "ACCOUNTING_DEVICE_BINDING_MISMATCH", 0},
  };
  for (const Case& c : cases) {
    // Earlier cases leave the receipt spoiled or removed. A good one is put back before setup,
    // which may spoil it again.
    f.write_receipt(f.receipt());
    c.setup();
    std::size_t challenges = f.sent("/accounting/challenge");
    int signatures = f.wallet->signatures;
    // Built outside code_of, so a bad receipt must not throw from the constructor: the refusal has
    // to come from balance().
    AccountingClient accounting = f.accounting();
    EXPECT_EQ(code_of([&] { accounting.balance(); }), c.code) << c.name;
    EXPECT_EQ(f.sent("/accounting/challenge") - challenges, c.challenges) << c.name;
    // A total and not a difference, since none of these cases may reach the signed read.
    EXPECT_EQ(f.sent("/accounting/read"), 0u) << c.name;
    EXPECT_EQ(f.wallet->signatures, signatures) << c.name;
  }
  // The boundary itself passes: 60 seconds ahead.
  f.write_receipt(f.receipt());
  // The last case removed the receipt, so it has to be restored before this read can succeed.
  f.service.control("/control/challenge", {{"expires_at", now + 60}});
  EXPECT_EQ(f.accounting().balance().at("available"), "1000000");
}

TEST(AccountingClient, NoKeyFileIsRefusedAndNoneIsMade) {
  TempDir work{"fake-accounting"};
  PythonService service{"fake_accounting.py", {"--workdir", work.path()}};
  TempDir data;
  auto client = kavzeledge::HackathonClient::open(data.path());
  // The directory holds neither a key nor a receipt at this point. The expected code is the one
  // for the key, so the key is looked for ahead of the receipt, and the empty log shows that this
  // happens before any request.
  AccountingClient accounting(client, MEMBER, service.base_url());
  EXPECT_EQ(code_of([&] { accounting.balance(); }), "ACCOUNTING_EXISTING_KEY_REQUIRED");
  EXPECT_FALSE(client->has_device_key());
  EXPECT_EQ(service.log().size(), 0u);
}

TEST(AccountingClient, AnswersAreChecked) {
  Fixture f;
  struct Case {
    std::string name;
    std::string operation;
    Json answer;
    std::string code;
  };
  const std::string txn(64, 'c');
  // Each answer breaks one rule: amounts are texts holding whole numbers, so "1.5", the number 1
  // and a missing field all fail, and a transaction must carry the requested id and name the
  // member as a party. The padded answer also lacks its amounts, yet the size code is expected, so
  // the size check comes first.
  const std::vector<Case> cases = {
      {"another unit",
       "accounting.balance",
       {{"participant_id", MEMBER}, {"unit", "VORTAN"}, {"balance", "1"}, {"available", "1"}, {"reserved", "0"}},
       "ACCOUNTING_BALANCE_MISMATCH"},
      {"another participant",
       "accounting.balance",
       {{"participant_id", "urn:zeledge:member:other"},
        {"unit", "micro-VORTAN"},
        {"balance", "1"},
        {"available", "1"},
        {"reserved", "0"}},
       "ACCOUNTING_BALANCE_MISMATCH"},
      {"a fraction",
       "accounting.balance",
       {{"participant_id", MEMBER},
        {"unit", "micro-VORTAN"},
        {"balance", "1.5"},
        {"available", "1"},
        {"reserved", "0"}},
       "ACCOUNTING_AMOUNT_INVALID"},
      {"a number, not a text",
       "accounting.balance",
       {{"participant_id", MEMBER}, {"unit", "micro-VORTAN"}, {"balance", "1"}, {"available", 1}, {"reserved", "0"}},
       "ACCOUNTING_AMOUNT_INVALID"},
      {"no reserved amount",
       "accounting.balance",
       {{"participant_id", MEMBER}, {"unit", "micro-VORTAN"}, {"balance", "1"}, {"available", "1"}},
       "ACCOUNTING_AMOUNT_INVALID"},
      {"a transaction of other members",
       "accounting.transaction",
       {{"txn_id", txn}, {"buyer_id", "urn:zeledge:member:x"}, {"seller_id", "urn:zeledge:member:y"}, {"state", "S"}},
       "ACCOUNTING_TRANSACTION_MISMATCH"},
      {"another transaction",
       "accounting.transaction",
       {{"txn_id", std::string(64, 'd')}, {"buyer_id", MEMBER}, {"seller_id", "urn:zeledge:member:y"}, {"state", "S"}},
       "ACCOUNTING_TRANSACTION_MISMATCH"},
      {"an answer over 65536 bytes",
       "accounting.balance",
       {{"participant_id", MEMBER}, {"unit", "micro-VORTAN"}, {"pad", std::string(70000, 'p')}},
       "ACCOUNTING_ANSWER_TOO_LARGE"},
  };
  // One client serves all the cases, so a refused answer must not stop it from making the next
  // read.
  AccountingClient accounting = f.accounting();
  for (const Case& c : cases) {
    f.service.control("/control/result", {{"operation", c.operation}, {"answer", c.answer}});
    EXPECT_EQ(code_of([&] {
                if (c.operation == "accounting.balance") {
                  accounting.balance();
                } else {
                  accounting.transaction(txn);
                }
              }),
              c.code)
        << c.name;
  }
  // The seller side is a party too.
  f.service.control("/control/result",
                    {{"operation", "accounting.transaction"},
                     {"answer", {{"txn_id", txn}, {"buyer_id", "urn:zeledge:member:x"}, {"seller_id", MEMBER}}}});
  // This answer has no state, so transaction() does not insist on one.
  EXPECT_EQ(accounting.transaction(txn).at("seller_id"), MEMBER);
}

TEST(AccountingClient, TransportFailuresCarryTheirCodes) {
  Fixture f;
  int port;
  {
    platform::http::Server closed;
    // Starting the server yields a port and leaving the block ends the server, so the address is
    // well formed but nothing answers there.
    port = closed.start();
  }
  AccountingClient unreachable(f.wallet, MEMBER, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(code_of([&] { unreachable.balance(); }), "ACCOUNTING_UNREACHABLE");

  platform::http::Server server;
  // Each failure has its own base path, to which the client appends /accounting/challenge. The 503
  // carries valid JSON, so it is refused for its status, while [] arrives with success and is
  // valid JSON but not an object.
  server.route("POST", "/bad/accounting/challenge",
               [](const platform::http::ServerRequest&) { return platform::http::ServerResponse::json("{}", 503); });
  server.route("POST", "/html/accounting/challenge",
               [](const platform::http::ServerRequest&) { return platform::http::ServerResponse::text("<html>"); });
  server.route("POST", "/list/accounting/challenge",
               [](const platform::http::ServerRequest&) { return platform::http::ServerResponse::json("[]"); });
  server.start();
  try {
    AccountingClient(f.wallet, MEMBER, server.base_url() + "/bad").balance();
    FAIL();
  } catch (const AccountingError& e) {
    EXPECT_EQ(e.code(), "ACCOUNTING_REFUSED");
    EXPECT_EQ(e.detail(), "HTTP 503");
  }
  EXPECT_EQ(code_of([&] { AccountingClient(f.wallet, MEMBER, server.base_url() + "/html").balance(); }),
            "ACCOUNTING_ANSWER_INVALID");
  EXPECT_EQ(code_of([&] { AccountingClient(f.wallet, MEMBER, server.base_url() + "/list").balance(); }),
            "ACCOUNTING_ANSWER_INVALID");
  // Each attempt broke off at the challenge, so none got as far as signing.
  EXPECT_EQ(f.wallet->signatures, 0);
}

TEST(AccountingClient, AddressRule) {
  TempDir data;
  auto client = kavzeledge::HackathonClient::open(data.path());
  struct Case {
    std::string address;
    std::string kept;  // empty: refused
  };
  // Plain http is kept only for the loopback hosts, while https is also kept for other hosts. User
  // info, a query, a fragment or a missing host is refused even with https. The kept form loses
  // its trailing slash but not its path, so /base stays.
  const std::vector<Case> cases = {
      {"https://accounting.example/", "https://accounting.example"},
      {"https://accounting.example/base", "https://accounting.example/base"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://accounting.example", ""},
      {"https://user@accounting.example", ""},
      {"https://user:pw@accounting.example", ""},
      {"https://accounting.example/?a=1", ""},
      {"https://accounting.example/#top", ""},
      {"https:///path", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    if (c.kept.empty()) {
      // Here the constructor itself must throw, unlike with a bad receipt. The client has no key
      // at this point, which the constructor accepts.
      EXPECT_EQ(code_of([&] { AccountingClient(client, MEMBER, c.address); }), "ACCOUNTING_URL_REQUIRES_TLS")
          << c.address;
    } else {
      EXPECT_EQ(AccountingClient(client, MEMBER, c.address).address(), c.kept) << c.address;
    }
  }
}

}  // namespace
