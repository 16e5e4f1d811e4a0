// The accounting service's signed, challenge-bound reads of the member's
// VORTAN balance and of one transaction. Before anything is signed the device
// binding is checked against the Vudarir's receipt, and the service's signing
// input must equal, byte for byte, the one built here: the client signs only
// what it built itself. Keeps no state between calls; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavzeledge/hackathon.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr std::string_view ACCOUNTING_USER_AGENT = "KAV-ZELedge (accounting read)";
inline constexpr std::string_view ACCOUNTING_DOMAIN = "KAV:VORTAN:REQUEST:V1";
inline constexpr std::string_view DEVICE_BIND_RECEIPT_FILE = "chamber-device-bind.json";
inline constexpr std::string_view BALANCE_UNIT = "micro-VORTAN";
// Both requests time out after this; a longer answer is refused.
inline constexpr std::chrono::seconds ACCOUNTING_TIMEOUT{6};
inline constexpr std::size_t ACCOUNTING_MAX_ANSWER_BYTES = 65536;
// A challenge may expire at most this far ahead of the local clock.
inline constexpr std::int64_t CHALLENGE_MAX_SECONDS = 60;

namespace accounting_codes {
inline constexpr const char* URL_REQUIRES_TLS = "ACCOUNTING_URL_REQUIRES_TLS";
inline constexpr const char* EXISTING_KEY_REQUIRED = "ACCOUNTING_EXISTING_KEY_REQUIRED";
inline constexpr const char* DEVICE_BINDING_MISMATCH = "ACCOUNTING_DEVICE_BINDING_MISMATCH";
inline constexpr const char* CHALLENGE_INVALID = "ACCOUNTING_CHALLENGE_INVALID";
inline constexpr const char* CHALLENGE_MISMATCH = "ACCOUNTING_CHALLENGE_MISMATCH";
inline constexpr const char* BALANCE_MISMATCH = "ACCOUNTING_BALANCE_MISMATCH";
inline constexpr const char* AMOUNT_INVALID = "ACCOUNTING_AMOUNT_INVALID";
inline constexpr const char* TRANSACTION_MISMATCH = "ACCOUNTING_TRANSACTION_MISMATCH";
// No answer: connection, time-out, TLS.
inline constexpr const char* UNREACHABLE = "ACCOUNTING_UNREACHABLE";
// An HTTP error status; the detail names it.
inline constexpr const char* REFUSED = "ACCOUNTING_REFUSED";
// An answer over ACCOUNTING_MAX_ANSWER_BYTES.
inline constexpr const char* ANSWER_TOO_LARGE = "ACCOUNTING_ANSWER_TOO_LARGE";
// An answer that is not a JSON object.
inline constexpr const char* ANSWER_INVALID = "ACCOUNTING_ANSWER_INVALID";
}  // namespace accounting_codes

// A refusal of the accounting client: a code and, for HTTP statuses, a
// detail ("HTTP 503"). what() is the code.
class AccountingError : public zeledge::InvalidValueError {
 public:
  explicit AccountingError(const std::string& code, std::string detail = {})
      : zeledge::InvalidValueError(code), detail_(std::move(detail)) {}
  std::string code() const { return what(); }
  const std::string& detail() const { return detail_; }
  const char* kind() const noexcept override { return zeledge::kinds::ACCOUNTING; }

 private:
  std::string detail_;
};

// The compact JSON writings the service shares with this client: keys sorted,
// no blanks, non-ASCII escaped.
std::string accounting_request_hash(std::string_view operation, const zeledge::Json& payload);
std::string accounting_signing_input(std::string_view member, std::string_view nonce, std::string_view request_hash,
                                     std::int64_t expires_at);

struct AccountingOptions {
  // Unix seconds now; the system clock by default.
  std::function<std::int64_t()> clock;
};

class AccountingClient {
 public:
  // Throws AccountingError URL_REQUIRES_TLS unless the address has a host,
  // no user, query or fragment, and is https or http to a loopback host.
  AccountingClient(std::shared_ptr<DeviceWallet> wallet, std::string member_id, const std::string& address,
                   AccountingOptions options = {});

  const std::string& address() const { return address_; }

  // "accounting.balance" of the member, checked: member, unit and the three
  // amounts as ASCII digits.
  zeledge::Json balance();
  // "accounting.transaction" of txn_id, checked: its id, and the member as
  // buyer or seller.
  zeledge::Json transaction(const std::string& txn_id);
  // One signed read: binding check, challenge, checks, signature, read.
  zeledge::Json read(std::string_view operation, const zeledge::Json& payload);

 private:
  void check_binding();
  zeledge::Json post(std::string_view path, const zeledge::Json& body);

  std::shared_ptr<DeviceWallet> wallet_;
  std::string member_id_;
  std::string address_;
  AccountingOptions options_;
};

}  // namespace kavzeledge
