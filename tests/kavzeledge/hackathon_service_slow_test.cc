// The coordinator killed at random points of a confirm-and-send loop and
// started again: a confirmed deal always has its rail row, and no
// commitment leaves without an attempt written before it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "kavzeledge/hackathon_service.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"
#include "zeledge/text.h"

namespace {

using kavzeledge::HackathonStore;
using kavzeledge::Json;
using kavzeledge::StoreOptions;

const std::string SIGNING_DOMAIN = "KAV:HACKATHON:DEAL:V1\n";

// One activated device of the child: its seed and its identity.
struct Device {
  std::string seed;
  kavzeledge::DeviceIdentity identity;
};

Device activate(HackathonStore& store, const std::string& member) {
  Device d;
  d.seed = platform::random_bytes(32);
  std::string code = store.issue_code(member, member, "team", "");
  Json reply = store.activate(code, platform::to_hex(platform::Ed25519::public_key(d.seed)), "laptop");
  d.identity = *store.authenticate(reply.at("token").get<std::string>());
  return d;
}

void sign_and_confirm(HackathonStore& store, const Device& device, const std::string& deal_id) {
  Json proposal = store.deal(device.identity, deal_id).at("proposal");
  std::string bytes = zeledge::compact_sorted(proposal);
  store.confirm(device.identity, deal_id, platform::sha256_hex(bytes),
                platform::to_hex(platform::Ed25519::sign(device.seed, SIGNING_DOMAIN + bytes)));
}

// The child: a store with its rail worker whose submit function writes the
// attempt through the store's callback, then logs the commitment as sent
// (on disk before the receipt), then answers a receipt. It confirms deals
// and dies by SIGKILL at the point HACKATHON_LOOP_DIE_AT names, counting the
// steps of the loop and of each send (the worker's and the loop's points
// interleave as the threads run).
TEST(HackathonKillLoopChild, ConfirmAndSendUntilKilled) {
  const char* dir_env = std::getenv("HACKATHON_LOOP_DIR");
  if (dir_env == nullptr) {
    GTEST_SKIP() << "runs only as the child of the kill loop";
  }
  std::string dir = dir_env;
  const int die_at = std::atoi(std::getenv("HACKATHON_LOOP_DIE_AT"));
  std::atomic<int> points{0};
  auto point = [&] {
    if (++points == die_at) {
      std::raise(SIGKILL);
    }
  };
  platform::AppendFile sent(dir + "/sent.log");
  std::atomic<int> serial{0};
  StoreOptions options;
  options.rail_wait = 1.0;
  options.submit = [&](std::string_view commitment, const kavzeledge::AttemptCallback& on_attempt) {
    std::string hex = platform::to_hex(commitment);
    Json request = {{"request_id", "req-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)}};
    point();
    on_attempt(request);
    point();
    sent.append(hex + "\n");
    point();
    return kavzeledge::RailReceipt{request.at("request_id").get<std::string>(), serial.load(), request};
  };
  HackathonStore store(dir + "/hackathon.sqlite", dir + "/service.key", options);
  std::string run = std::to_string(::getpid());
  Device creator = activate(store, "urn:zeledge:member:loop-a-" + run);
  Device joiner = activate(store, "urn:zeledge:member:loop-b-" + run);
  for (int n = 0; n < 100000; ++n) {
    Json offer = store.create_offer(creator.identity, "round " + std::to_string(n), "1.00", "EUR");
    std::string deal_id = offer.at("deal_id");
    point();
    store.join_offer(joiner.identity, offer.at("join_code"));
    point();
    sign_and_confirm(store, creator, deal_id);
    point();
    sign_and_confirm(store, joiner, deal_id);
    point();
  }
  FAIL() << "the loop ended without its kill";
}

std::string sqlite(const std::string& database, const std::string& statement) {
  testsupport::RunResult r = testsupport::run("sqlite3 -separator ' ' " + database + " \"" + statement + "\"", "");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(HackathonKillLoop, NoConfirmedDealWithoutRailRowAndNoBlindResend) {
  testsupport::TempDir tmp;
  std::string database = tmp.file("hackathon.sqlite");
  std::mt19937 random(std::random_device{}());
  const int rounds = 25;
  for (int round = 0; round < rounds; ++round) {
    {
      // Each round dies at another point; some rounds leave a send half done.
      int die_at = 1 + static_cast<int>(random() % 60);
      testsupport::ScopedEnv env_dir("HACKATHON_LOOP_DIR", tmp.path());
      testsupport::ScopedEnv env_point("HACKATHON_LOOP_DIE_AT", std::to_string(die_at));
      platform::ChildProcess child({platform::self_executable(), "--gtest_filter=HackathonKillLoopChild.*"},
                                   {platform::StderrMode::discard, "", ""});
      child.close_stdin();
      auto status = child.wait_for(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << "round " << round << " did not reach its kill";
      ASSERT_EQ(status->signal, SIGKILL) << "round " << round;
    }
    // Read before any store opens the file again (its start-up sweep would
    // queue a missing row and hide the fault).
    EXPECT_EQ(sqlite(database,
                     "SELECT count(*) FROM offers o WHERE o.status = 'CONFIRMED' AND NOT EXISTS "
                     "(SELECT 1 FROM rail r WHERE r.deal_id = o.deal_id)"),
              "0\n")
        << "round " << round;

    std::map<std::string, int> sends;
    std::istringstream sent(platform::file_exists(tmp.file("sent.log")) ? platform::read_file(tmp.file("sent.log"))
                                                                        : "");
    for (std::string line; std::getline(sent, line);) {
      if (platform::is_lower_hex(line, 64)) {
        ++sends[line];
      }
    }
    std::istringstream rows(sqlite(database, "SELECT commitment, status, detail FROM rail"));
    std::map<std::string, std::size_t> attempts;
    for (std::string line; std::getline(rows, line);) {
      std::string commitment = line.substr(0, 64);
      std::size_t space = line.find(' ', 65);
      Json detail = Json::parse(line.substr(space + 1));
      attempts[commitment] = detail.contains("attempts") ? detail.at("attempts").size() : 0;
    }
    for (const auto& [commitment, count] : sends) {
      ASSERT_TRUE(attempts.count(commitment)) << "a commitment was sent for no rail row";
      // Each send had its own attempt on disk before the bytes left; with no
      // door lookup an uncertain row is never sent again.
      EXPECT_GE(attempts[commitment], static_cast<std::size_t>(count)) << commitment;
      EXPECT_EQ(count, 1) << "sent twice: " << commitment;
    }
  }
  // The loop did real work: deals were confirmed, sent and settled.
  EXPECT_NE(sqlite(database, "SELECT count(*) FROM offers WHERE status = 'CONFIRMED'"), "0\n");
  EXPECT_NE(sqlite(database, "SELECT count(*) FROM rail WHERE status = 'ADMITTED'"), "0\n");

  // Started once more, the store queues and sends whatever is still open and
  // never sent; what was attempted stays uncertain.
  std::string open_before = sqlite(database, "SELECT count(*) FROM rail WHERE status = 'RAIL_UNCERTAIN'");
  {
    StoreOptions options;
    options.start_rail_worker = false;
    HackathonStore store(database, tmp.file("service.key"), options);
  }
  EXPECT_EQ(sqlite(database,
                   "SELECT count(*) FROM offers o WHERE o.status = 'CONFIRMED' AND NOT EXISTS "
                   "(SELECT 1 FROM rail r WHERE r.deal_id = o.deal_id)"),
            "0\n");
  EXPECT_EQ(sqlite(database, "SELECT count(*) FROM rail WHERE status = 'RAIL_UNCERTAIN'"), open_before);
}

}  // namespace
