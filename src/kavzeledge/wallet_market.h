// The market worker run with the desktop wallet's key. Signing stays with
// the wallet (the hackathon client's key); a completed handshake becomes a
// "CONTRACT" imported through the single-writer edge worker, never written
// directly. Before every use the wallet's binding at the Vudarir and the
// edge worker's member are checked again. Opt-in: only a configured
// ZELEDGE_MARKET_CONFIG makes a market. One thread at a time sweeps.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavzeledge/edge_process.h"
#include "kavzeledge/hackathon.h"
#include "zeledge/enrollment.h"
#include "zeledge/errors.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"
#include "zeledge/market_worker.h"

namespace kavzeledge {

inline constexpr std::string_view CHAMBER_DEVICE_BIND_FILE = "chamber-device-bind.json";
inline constexpr std::string_view MARKETPLACE_IMPORT_PREFIX = "zoderid:";

namespace wallet_market_codes {
inline constexpr const char* CHAMBER_DEVICE_BIND_READBACK_INVALID = "CHAMBER_DEVICE_BIND_READBACK_INVALID";
inline constexpr const char* MARKET_CHAMBER_BINDING_MISMATCH = "MARKET_CHAMBER_BINDING_MISMATCH";
inline constexpr const char* MARKET_BOOK_MEMBER_MISMATCH = "MARKET_BOOK_MEMBER_MISMATCH";
inline constexpr const char* HANDSHAKE_NOT_FOR_THIS_WALLET = "HANDSHAKE_NOT_FOR_THIS_WALLET";
inline constexpr const char* MARKET_STUDIO_MEMBER_MISMATCH = "MARKET_STUDIO_MEMBER_MISMATCH";
inline constexpr const char* VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER = "VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER";
}  // namespace wallet_market_codes

// Every refusal of the composition; the text is one of the codes above.
class WalletMarketError : public zeledge::InvalidValueError {
 public:
  using zeledge::InvalidValueError::InvalidValueError;
};

// The wallet in the shape of a device identity: its public key and a signer
// that signs with the wallet's key at each call.
struct WalletIdentity : zeledge::DeviceIdentity {
  explicit WalletIdentity(std::shared_ptr<DeviceWallet> wallet);
};

using BindFunction =
    std::function<zeledge::Json(const std::string& vudarir_url, const zeledge::DeviceEnrollment& enrollment,
                                const zeledge::DeviceIdentity& identity)>;

// Binds the wallet's key to the enrollment's member at the Vudarir (the
// default binding is zeledge::bind_device), checks the answer and writes
// the binding file, the answer plus device_doc, by atomic replace (0600,
// indented by two). Returns the answer. Throws WalletMarketError
// CHAMBER_DEVICE_BIND_READBACK_INVALID, or what the binding throws.
zeledge::Json bind_wallet(const std::shared_ptr<DeviceWallet>& wallet, const zeledge::DeviceEnrollment& enrollment,
                          const std::string& vudarir_url, const BindFunction& bind = nullptr);

class WalletMarket {
 public:
  // Runs the identity check, then makes the market worker with the
  // wallet's directory as its state directory. Throws WalletMarketError,
  // MarketWorkerError, or the binding file's read error.
  WalletMarket(zeledge::market::MarketConfig config, std::shared_ptr<DeviceWallet> wallet, EdgeProcess& edge,
               zeledge::market::Wire wire = nullptr,
               zeledge::market::MarketWorker::SettlementCallback settlement = nullptr);
  ~WalletMarket();
  WalletMarket(const WalletMarket&) = delete;
  WalletMarket& operator=(const WalletMarket&) = delete;

  // The identity check, then the worker's sweep (at: UTC time text).
  std::vector<zeledge::Json> sweep(const std::string& at);
  // The binding file names this member, this wallet's key and this
  // connector, and the edge worker keeps this member's book. Throws.
  void check_identity();

  const zeledge::market::MarketConfig& config() const { return config_; }

 private:
  void record(const zeledge::Json& event);

  zeledge::market::MarketConfig config_;
  std::shared_ptr<DeviceWallet> wallet_;
  EdgeProcess& edge_;
  std::unique_ptr<zeledge::market::MarketWorker> worker_;
};

// The environment names the market reads; absent names are unset.
using MarketEnvironment = std::map<std::string, std::string>;
// ZELEDGE_MARKET_CONFIG, ZELEDGE_VORTAN_URL and ZELEDGE_VORTAN_TOKEN_FILE of
// this process.
MarketEnvironment process_market_environment();

// The wallet market the environment asks for, or nothing without
// ZELEDGE_MARKET_CONFIG (then nothing is read). The Studio's config.json in
// the wallet's directory must name the same member. Throws
// WalletMarketError, MarketWorkerError and the errors of construction.
std::unique_ptr<WalletMarket> configured_market(const std::shared_ptr<DeviceWallet>& wallet, EdgeProcess& edge,
                                                const MarketEnvironment& environment);

// One pass of the desktop's market loop: a sweep at the current UTC time.
// False when it failed (the host then reports it as needing attention);
// the failure's kind and text go to err when given. Never throws.
bool market_loop_pass(WalletMarket& market, std::ostream* err = nullptr);

}  // namespace kavzeledge
