/*
 * Ties a market worker to one desktop wallet. bind_wallet writes the binding file, and
 * check_identity compares that file with the market configuration, the wallet's key and the edge
 * worker's member. Construction, each sweep and each recorded event pass through this check, so
 * the file must exist before a WalletMarket is made. An event from the worker goes to record,
 * which finds this member's side and hands an import request to the edge worker. configured_market
 * assembles all this from environment values, and market_loop_pass turns a failed sweep into a
 * false result.
 */
#include "kavzeledge/wallet_market.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ostream>
#include <utility>

#include "kavzeledge/config.h"
#include "platform/file.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/error_report.h"
#include "zeledge/text.h"

namespace kavzeledge {
namespace {

namespace codes = wallet_market_codes;
using zeledge::Json;
namespace mk = zeledge::market;

[[noreturn]] void refuse(const char* code) {
  throw WalletMarketError(code);
}

bool non_empty_text(const Json& object, const char* name) {
  if (!object.is_object()) {
    return false;
  }
  auto it = object.find(name);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A missing member or one of another type gives false and does not throw, so callers can answer
// malformed input with their own refusal code.
bool text_is(const Json& object, const char* name, const std::string& want) {
  if (!object.is_object()) {
    return false;
  }
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string binding_path(const DeviceWallet& wallet) {
  return wallet.directory() + "/" + std::string(CHAMBER_DEVICE_BIND_FILE);
}

std::string trimmed(const MarketEnvironment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : std::string(zeledge::strip_space(it->second));
}

// Both member names in the grammar's form; a name that has none matches
// nothing.
bool same_member(const std::string& a, const std::string& b) {
  try {
    return mk::grammar_member_id(a) == mk::grammar_member_id(b);
  } catch (const mk::MarketWorkerError&) {
    return false;
  }
}

}  // namespace

WalletIdentity::WalletIdentity(std::shared_ptr<DeviceWallet> wallet) {
  public_hex = wallet->public_key();
  // The lambda holds its own share of the wallet, so the signer stays usable after the caller's
  // pointer is gone.
  signer = [wallet](std::string_view message) { return wallet->sign(message); };
}

Json bind_wallet(const std::shared_ptr<DeviceWallet>& wallet, const zeledge::DeviceEnrollment& enrollment,
                 const std::string& vudarir_url, const BindFunction& bind) {
  WalletIdentity identity(wallet);
  Json answer =
      bind ? bind(vudarir_url, enrollment, identity) : zeledge::bind_device(vudarir_url, enrollment, identity);
  // Checked before anything is written, so a refused answer leaves an earlier binding file as it
  // was.
  if (!text_is(answer, "member_id", enrollment.member_id) || !non_empty_text(answer, "device_ref") ||
      !non_empty_text(answer, "decision_ref")) {
    refuse(codes::CHAMBER_DEVICE_BIND_READBACK_INVALID);
  }
  // The binding keeps only what its readers accept: the company boundary
  // refuses a binding with any other member, so a correct wallet whose
  // Vudarir answered more would fail every connect.
  Json binding = Json::object();
  for (const char* name : {"member_id", "device_ref", "decision_ref", "supersedes"}) {
    // Only "supersedes" can be missing here, as the check above proved the other three; when
    // missing it is left out of the file, not written as null.
    auto it = answer.find(name);
    if (it != answer.end()) {
      binding[name] = *it;
    }
  }
  // check_identity later compares this document's member, key and connector with the configuration
  // and the wallet.
  binding["device_doc"] = enrollment.document(identity);
  platform::write_atomic(binding_path(*wallet), zeledge::dumps(binding, {.indent = 2}) + "\n", 0600);
  return answer;
}

WalletMarket::WalletMarket(mk::MarketConfig config, std::shared_ptr<DeviceWallet> wallet, EdgeProcess& edge,
                           mk::Wire wire, mk::MarketWorker::SettlementCallback settlement)
    : config_(std::move(config)), wallet_(std::move(wallet)), edge_(edge) {
  // Runs before the worker is made, so a mismatch leaves no worker behind.
  check_identity();
  // The callback captures this, so the object must stay at its address; the deleted copy
  // operations rule out moves too. worker_ is declared last and so destroyed first, while the
  // members the callback uses still exist. config_ is passed because the parameter has been moved
  // from.
  worker_ = std::make_unique<mk::MarketWorker>(
      config_, WalletIdentity(wallet_), [this](const Json& event) { record(event); }, wallet_->directory(),
      std::move(wire), std::move(settlement));
}

WalletMarket::~WalletMarket() = default;

void WalletMarket::check_identity() {
  // Read from disk at each call, so a binding replaced while the market runs is noticed at the
  // next check.
  const Json binding = zeledge::parse_json(platform::read_file(binding_path(*wallet_)));
  // value() throws on anything but an object; the null used instead fails the comparisons below
  // and ends in the mismatch code.
  const Json doc = binding.is_object() ? binding.value("device_doc", Json()) : Json();
  // These compare identifiers as exact text, while the edge worker's member below is compared with
  // the grammar form of the configured one.
  if (!text_is(binding, "member_id", config_.member_id) || !text_is(doc, "member_id", config_.member_id) ||
      !text_is(doc, "device_pub_hex", wallet_->public_key()) || !text_is(doc, "edge_id", config_.connector_id) ||
      !non_empty_text(binding, "decision_ref") || !non_empty_text(binding, "device_ref")) {
    refuse(codes::MARKET_CHAMBER_BINDING_MISMATCH);
  }
  // An unavailable worker answers a status without a member: no match.
  if (!text_is(edge_.status(), "member_id", mk::grammar_member_id(config_.member_id))) {
    refuse(codes::MARKET_BOOK_MEMBER_MISMATCH);
  }
}

void WalletMarket::record(const Json& event) {
  // Repeated for each event, since the binding or the edge worker's member may have changed after
  // the sweep began.
  check_identity();
  std::string role;
  const char* other = nullptr;
  // The role is this member's, and other names the field holding the opposite side. For member
  // "a", an event with actor "b" and counterparty "a" gives BUYER, and "b" becomes the
  // counterparty_id.
  if (text_is(event, "actor", config_.member_id)) {
    role = "SELLER";
    other = "counterparty";
  } else if (text_is(event, "counterparty", config_.member_id)) {
    role = "BUYER";
    other = "actor";
  } else {
    refuse(codes::HANDSHAKE_NOT_FOR_THIS_WALLET);
  }
  const Json& ref = event.at("ref");
  const std::string contract_no = zeledge::adapters::contract_no_for(ref);
  const std::string txn = ref.get<std::string>();
  // The id depends on the reference alone: "t-17" gives "zoderid:t-17", so the same handshake
  // delivered twice carries the same id.
  Json request = {{"id", std::string(MARKETPLACE_IMPORT_PREFIX) + txn},
                  {"system", "ZODERID"},
                  {"document", event},
                  {"contract_no", contract_no},
                  {"counterparty_id", mk::grammar_member_id(event.at(other).get<std::string>())},
                  {"role", role},
                  {"period", txn}};
  edge_.call("import", Json{{"request", request}});
}

std::vector<Json> WalletMarket::sweep(const std::string& at) {
  check_identity();
  return worker_->sweep(at);
}

MarketEnvironment process_market_environment() {
  MarketEnvironment env;
  for (const char* name : {"ZELEDGE_MARKET_CONFIG", "ZELEDGE_VORTAN_URL", "ZELEDGE_VORTAN_TOKEN_FILE"}) {
    // An unset name stays out of the map; one set to empty text is stored, and trimmed() gives
    // empty text for both.
    if (const char* value = std::getenv(name)) {
      env[name] = value;
    }
  }
  return env;
}

std::unique_ptr<WalletMarket> configured_market(const std::shared_ptr<DeviceWallet>& wallet, EdgeProcess& edge,
                                                const MarketEnvironment& environment) {
  // Stripped first, so a value of spaces only also means that no market is wanted.
  const std::string path = trimmed(environment, "ZELEDGE_MARKET_CONFIG");
  if (path.empty()) {
    return nullptr;
  }
  mk::MarketConfig config = mk::load_config(path);
  const Config studio = load_config(wallet->directory() + "/config.json");
  // Compared in grammar form, so two spellings with the same form count as one member.
  if (!same_member(studio.member_id, config.member_id)) {
    refuse(codes::MARKET_STUDIO_MEMBER_MISMATCH);
  }
  const std::string vortan_url = trimmed(environment, "ZELEDGE_VORTAN_URL");
  const std::string vortan_token = trimmed(environment, "ZELEDGE_VORTAN_TOKEN_FILE");
  // True when exactly one of the two is given: a URL without a token file compares false with true
  // and is refused, while both or neither pass.
  if (vortan_url.empty() != vortan_token.empty()) {
    refuse(codes::VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER);
  }
  mk::MarketWorker::SettlementCallback settlement;
  if (!vortan_url.empty()) {
    // Held by shared pointer so that copies of the callback use one sink; without a URL the
    // callback stays empty.
    auto sink = std::make_shared<mk::VortanSettlementSink>(vortan_url, vortan_token);
    settlement = [sink](const Json& document) { (*sink)(document); };
  }
  // The market keeps edge by reference, so the edge process must outlive it; the wallet is shared.
  return std::make_unique<WalletMarket>(std::move(config), wallet, edge, nullptr, std::move(settlement));
}

bool market_loop_pass(WalletMarket& market, std::ostream* err) {
  try {
    // The sweep's results are dropped: true means that nothing was thrown, even if the sweep
    // returned an empty list.
    market.sweep(mk::sweep_time_now());
    return true;
  } catch (...) {
    if (err) {
      *err << "market: sweep failed: " << zeledge::kind_and_text(zeledge::error_report(std::current_exception()))
           << std::endl;
    }
    return false;
  }
}

}  // namespace kavzeledge
