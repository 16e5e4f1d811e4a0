// Two devices' hackathon clients against the coordinator program on
// 127.0.0.1: the handshake end to end, checked with the system's own tools
// (sqlite3, openssl, sha256sum, Python) rather than our code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/private_store.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zeledge/text.h"

namespace {

using kavzeledge::HackathonClient;
using kavzeledge::HackathonOptions;
using testsupport::TempDir;
using zeledge::Json;

// A command line whose exit status must be 0; gives its standard output.
std::string must_run(const std::string& command, const std::string& input = "") {
  testsupport::RunResult r = testsupport::run(command, input);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The coordinator program serving on an ephemeral port of 127.0.0.1.
struct CoordinatorProgram {
  TempDir dir{"coordinator"};
  std::string database = dir.file("hackathon.sqlite");
  std::string secret = dir.file("service.key");
  std::string program = testsupport::binary("kavzeledge-coordinator");
  std::unique_ptr<platform::ChildProcess> child;
  int port = 0;

  std::string issue(const std::string& member, const std::string& name) {
    std::string out =
        must_run(program + " --database " + database + " --secret " + secret + " --issue-code --member-id " + member +
                 " --display-name " + quoted(name) + " --kind team");
    return std::string(zeledge::strip_space(out));
  }

  void start() {
    platform::SpawnOptions options;
    options.stderr_mode = platform::StderrMode::file;
    options.stderr_path = dir.file("coordinator.log");
    child = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{program, "--database", database, "--secret", secret, "--port", "0"}, options);
    // The program names its port once it listens; wait for that line.
    const std::string marker = "coordinator serving on 127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && child->running()) {
      std::string log = platform::file_exists(options.stderr_path) ? platform::read_file(options.stderr_path) : "";
      std::size_t at = log.find(marker);
      std::size_t end = at == std::string::npos ? at : log.find('\n', at);
      if (end != std::string::npos) {
        port = std::stoi(log.substr(at + marker.size(), end - at - marker.size()));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the coordinator did not start: " << platform::read_file(options.stderr_path);
  }

  std::string sql(const std::string& statement) {
    return std::string(zeledge::strip_space(must_run("sqlite3 " + database + " " + quoted(statement))));
  }
};

std::shared_ptr<HackathonClient> client_on(const std::string& dir, const std::string& base_url) {
  HackathonOptions options;
  options.base_url = base_url;
  return HackathonClient::open(dir, options);
}

// Python's own compact sorted JSON of a document given as JSON text, UTF-8
// unescaped: the bytes the digest, the signatures and the commitment cover.
std::string python_compact_sorted(const std::string& json_text) {
  return must_run(
      "python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "sys.stdout.buffer.write(json.dumps(d,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).encode())'",
      json_text);
}

std::string sha256sum_of(const std::string& path) {
  return must_run("sha256sum " + path).substr(0, 64);
}

TEST(HackathonHandshake, TwoClientsConfirmOneDealOnTheCoordinatorProgram) {
  CoordinatorProgram coordinator;
  const std::string member_a = "urn:zeledge:member:alpha";
  const std::string member_b = "urn:zeledge:member:beta";
  std::string code_a = coordinator.issue(member_a, "Alpha GmbH");
  std::string code_b = coordinator.issue(member_b, "Beta AG");
  ASSERT_EQ(code_a.size(), 28u);
  ASSERT_NE(code_a, code_b);
  coordinator.start();
  ASSERT_GT(coordinator.port, 0);

  TempDir da, db;
  std::string base = "http://127.0.0.1:" + std::to_string(coordinator.port);
  // The creator is beta, so sorting the parties is visible in the proposal.
  auto b = client_on(da.path(), base);
  auto a = client_on(db.path(), base + "/");
  EXPECT_EQ(a->api_url(), base + "/hackathon/api/v1");

  Json state_a = a->activate(code_a, "Alpha laptop");
  Json state_b = b->activate(code_b, "Beta laptop");
  EXPECT_EQ(state_a.at("member_id"), member_a);
  EXPECT_EQ(state_b.at("display_name"), "Beta AG");
  // A repeated activation by the same key answers the same device.
  EXPECT_EQ(a->activate(code_a, "Alpha laptop"), state_a);

  Json offer = b->create_offer("Café crème, 200 cups", " 12.505 ", "eur");
  EXPECT_EQ(offer.at("status"), "WAITING_COUNTERPARTY");
  std::string deal_id = offer.at("deal_id");
  Json joined = a->join_offer(offer.at("join_code").get<std::string>());
  EXPECT_EQ(joined.at("status"), "AWAITING_SIGNATURES");
  Json proposal = joined.at("proposal");
  EXPECT_EQ(proposal.at("parties"), Json({member_a, member_b}));
  EXPECT_EQ(proposal.at("terms").at("amount"), "12.50");
  EXPECT_EQ(proposal.at("terms").at("currency"), "EUR");
  EXPECT_EQ(b->deal(deal_id).at("proposal"), proposal) << "both devices see one proposal";

  std::string digest = kavzeledge::proposal_sha256(proposal);
  Json first = b->confirm(deal_id, digest);
  EXPECT_EQ(first.at("deal").at("status"), "AWAITING_SIGNATURES");
  EXPECT_EQ(first.at("deal").at("signatures"), 1);
  EXPECT_EQ(coordinator.sql("SELECT count(*) FROM rail"), "0");
  Json second = a->confirm(deal_id, digest);
  EXPECT_EQ(second.at("deal").at("status"), "CONFIRMED");
  EXPECT_EQ(second.at("deal").at("rail_status"), "CONFIRMED_PENDING_RAIL");
  EXPECT_EQ(coordinator.sql("SELECT count(*) FROM rail"), "1");
  // A repeated confirmation changes nothing and queues nothing more.
  EXPECT_EQ(a->confirm(deal_id, digest).at("deal"), second.at("deal"));
  EXPECT_EQ(coordinator.sql("SELECT count(*) FROM rail"), "1");
  EXPECT_EQ(coordinator.sql("SELECT count(*) FROM confirmations"), "2");
  ASSERT_TRUE(platform::file_exists(a->records() + "/" + deal_id + ".json"));
  EXPECT_EQ(a->deals().at(0).at("deal_id"), deal_id);

  // Only hashes of codes and tokens are kept.
  std::string token_a = kavzeledge::read_key(a->token_path());
  ASSERT_TRUE(platform::is_lower_hex(token_a, 64));
  std::string dump = must_run("sqlite3 " + coordinator.database + " .dump");
  for (const std::string& secret_text : {code_a, code_b, token_a}) {
    EXPECT_EQ(dump.find(secret_text), std::string::npos);
  }
  EXPECT_NE(dump.find(platform::sha256_hex(code_a)), std::string::npos);
  EXPECT_NE(dump.find(platform::sha256_hex(token_a)), std::string::npos);

  // The token is HMAC-SHA256(secret, "device:" + device id), per openssl.
  std::string secret_hex = platform::to_hex(platform::read_file(coordinator.secret));
  std::string mac = must_run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + secret_hex + " -r",
                             "device:" + state_a.at("device_id").get<std::string>());
  EXPECT_EQ(mac.substr(0, 64), token_a);

  // The proposal's bytes from Python: the digest by sha256sum, and each
  // device's stored signature by openssl over the domain and those bytes.
  TempDir work;
  std::string proposal_bytes = python_compact_sorted(proposal.dump());
  EXPECT_NE(proposal_bytes.find("Caf\xc3\xa9 cr\xc3\xa8me"), std::string::npos);
  platform::write_atomic(work.file("proposal.bin"), proposal_bytes);
  EXPECT_EQ(sha256sum_of(work.file("proposal.bin")), digest);
  platform::write_atomic(work.file("message.bin"), std::string(kavzeledge::SIGNING_DOMAIN) + proposal_bytes);

  Json signatures = Json::array();
  for (const auto& [client, member] : {std::pair{a, member_a}, std::pair{b, member_b}}) {
    std::string device_id = client->status().at("device_id");
    std::string signature =
        coordinator.sql("SELECT signature FROM confirmations WHERE device_id = '" + device_id + "'");
    ASSERT_TRUE(platform::is_lower_hex(signature, 128)) << signature;
    std::string key = client->public_key();
    EXPECT_EQ(coordinator.sql("SELECT public_key FROM devices WHERE device_id = '" + device_id + "'"), key);
    std::string stem = work.file(device_id);
    // An Ed25519 SubjectPublicKeyInfo: the fixed DER prefix, then the key.
    platform::write_atomic(stem + ".der", platform::from_hex("302a300506032b6570032100" + key));
    platform::write_atomic(stem + ".sig", platform::from_hex(signature));
    EXPECT_EQ(testsupport::run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + stem + ".der -rawin -in " +
                                   work.file("message.bin") + " -sigfile " + stem + ".sig",
                               "")
                  .status,
              0)
        << member;
    // A signature does not verify over another message.
    platform::write_atomic(work.file("other.bin"), std::string(kavzeledge::SIGNING_DOMAIN) + proposal_bytes + " ");
    EXPECT_NE(testsupport::run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + stem + ".der -rawin -in " +
                                   work.file("other.bin") + " -sigfile " + stem + ".sig",
                               "")
                  .status,
              0);
    signatures.push_back({{"signature", signature}, {"member_id", member}, {"public_key", key}});
  }

  // The commitment: SHA-256 of the envelope's compact sorted JSON, the
  // envelope being the proposal and both signatures ordered by member id.
  Json envelope = {{"proposal", proposal}, {"signatures", signatures}};
  platform::write_atomic(work.file("envelope.bin"), python_compact_sorted(envelope.dump()));
  std::string commitment = sha256sum_of(work.file("envelope.bin"));
  EXPECT_EQ(second.at("deal").at("commitment"), commitment);
  EXPECT_EQ(coordinator.sql("SELECT commitment FROM rail WHERE deal_id = '" + deal_id + "'"), commitment);

  coordinator.child->kill(SIGTERM);
  auto status = coordinator.child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "the coordinator stops on SIGTERM";
}

}  // namespace
