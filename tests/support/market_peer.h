// The marketplace around a market worker under test: the fake door and
// settlement service (fake_market.py, a real child process on 127.0.0.1),
// two parties with their own Ed25519 keys and connectors, VORTAN terms, and
// the worker configuration and token files written as an operator would.
#pragma once

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "support/python_service.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"
#include "zeledge/market_worker.h"

namespace testsupport {

struct MarketParty {
  std::string member_id;  // the register's participant id
  std::string connector_id;
  std::string seed;  // 32 bytes

  zeledge::DeviceIdentity identity() const {
    std::string s = seed;
    return zeledge::DeviceIdentity{"", platform::to_hex(platform::Ed25519::public_key(s)),
                                   [s](std::string_view m) { return platform::Ed25519::sign(s, m); }};
  }
  std::string public_hex() const { return platform::to_hex(platform::Ed25519::public_key(seed)); }
};

inline nlohmann::json vortan_terms(const std::string& seller, const std::string& buyer, int qty = 3, int price = 5) {
  return {{"schema_v", "zeledgex-vortan-terms.v1"},
          {"currency", "VORTAN"},
          {"synthetic", true},
          {"buyer_id", buyer},
          {"seller_id", seller},
          // Keys whose order by UTF-16 code units (U+1F529 as a surrogate
          // pair first) differs from their order by code points.
          {"goods",
           {{"sku", "BOLT-M8"},
            {"note", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\xa9"},
            {"\xef\xbd\xa1", 1},
            {"\xf0\x9f\x94\xa9", 2}}},
          {"qty", qty},
          {"unit_price_vortan", price},
          {"amount_vortan", qty * price}};
}

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

class MarketPeer {
 public:
  // dir: a private folder for the fake's evidence and the token files.
  explicit MarketPeer(const std::string& dir)
      : dir_(dir),
        fake_(std::make_unique<PythonService>("fake_market.py", std::vector<std::string>{"--workdir", dir + "/fake"})) {
    write_text(door_token_file(), "door-secret-1\n");
    write_text(vortan_token_file(), "  vortan-secret-2 \n");
  }

  std::string door_token_file() const { return dir_ + "/door.token"; }
  std::string vortan_token_file() const { return dir_ + "/vortan.token"; }
  const PythonService& fake() const { return *fake_; }
  std::string url() const { return fake_->base_url(); }

  // Tells the fake the connectors and proposals it knows.
  void setup(const std::vector<MarketParty>& parties, const nlohmann::json& proposals) const {
    nlohmann::json connectors = nlohmann::json::object();
    for (const MarketParty& p : parties) {
      connectors[p.connector_id] = {{"party_id", p.member_id}, {"public_hex", p.public_hex()}};
    }
    fake_->control("/control/setup", {{"door_token", "door-secret-1"},
                                      {"vortan_token", "vortan-secret-2"},
                                      {"connectors", connectors},
                                      {"proposals", proposals}});
  }

  void task(const std::string& intent_id, const nlohmann::json& proposal, const std::vector<std::string>& connectors,
            const std::string& terms_hash) const {
    fake_->control("/control/task", {{"intent_id", intent_id},
                                     {"offer_ref", proposal["offer_ref"]},
                                     {"connectors", connectors},
                                     {"terms_hash", terms_hash},
                                     {"process_version", proposal["process_version"]},
                                     {"created_at", "2026-03-01T09:00:00Z"}});
  }

  void script(const std::string& method, const std::string& path, int status, const nlohmann::json& body,
              int times = 1) const {
    fake_->control("/control/script",
                   {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", times}});
  }
  void script_raw(const std::string& method, const std::string& path, int status, const std::string& raw) const {
    fake_->control("/control/script", {{"method", method}, {"path", path}, {"status", status}, {"raw", raw}});
  }

  // A worker configuration for party, written to path.
  nlohmann::json config(const MarketParty& party, const nlohmann::json& proposals, const std::string& path,
                        int poll_seconds = 1, int jitter_seconds = 0) const {
    nlohmann::json c = {{"schema_v", "zeledgex-market-worker.v1"}, {"member_id", party.member_id},
                        {"connector_id", party.connector_id},      {"door_url", url() + "/"},
                        {"token_file", door_token_file()},         {"poll_seconds", poll_seconds},
                        {"jitter_seconds", jitter_seconds},        {"proposals", proposals}};
    write_text(path, c.dump(2));
    return c;
  }

 private:
  std::string dir_;
  std::unique_ptr<PythonService> fake_;
};

// A proposal row of a configuration.
inline nlohmann::json proposal_row(const std::string& offer_ref, const std::string& seller, const std::string& buyer,
                                   const nlohmann::json& terms, const std::string& decision = "YES") {
  return {{"offer_ref", offer_ref},
          {"process_version", "zoderid-consent-1"},
          {"parties", {seller, buyer}},
          {"terms", terms},
          {"decision", decision}};
}

// The digest our worker computes, for setting up the door's intent.
inline std::string digest_of(const nlohmann::json& row) {
  zeledge::market::Proposal p;
  p.offer_ref = row["offer_ref"];
  p.process_version = row["process_version"];
  p.parties = row["parties"].get<std::vector<std::string>>();
  p.terms = std::make_shared<const zeledge::Json>(zeledge::parse_json(row["terms"].dump()));
  p.decision = row["decision"];
  return p.digest();
}

inline std::vector<nlohmann::json> read_rows(const std::string& path) {
  std::vector<nlohmann::json> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    rows.push_back(nlohmann::json::parse(line));
  }
  return rows;
}

}  // namespace testsupport
