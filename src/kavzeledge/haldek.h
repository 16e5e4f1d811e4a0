// The reader of the HALDEK gate's decision surface: one GET per call, the
// bearer token read afresh from its file through the private key store, and
// the answer reduced to decision rows without guessing. It decides nothing
// and keeps no state between calls; fetchers are thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

namespace haldek_codes {
inline constexpr const char* TOKEN_FILE_NOT_0600 = "HALDEK_TOKEN_FILE_NOT_0600";
inline constexpr const char* TOKEN_UNPROTECTED = "HALDEK_TOKEN_UNPROTECTED";
inline constexpr const char* TOKEN_UNREADABLE = "HALDEK_TOKEN_UNREADABLE";
inline constexpr const char* TOKEN_EMPTY = "HALDEK_TOKEN_EMPTY";
// A gate address that cannot be read, or that would carry the token in clear
// to another machine.
inline constexpr const char* URL_INVALID = "HALDEK_URL_INVALID";
inline constexpr const char* URL_REQUIRES_TLS = "HALDEK_URL_REQUIRES_TLS";
// No answer: connection, time-out, TLS, an oversized answer.
inline constexpr const char* UNREACHABLE = "HALDEK_UNREACHABLE";
// An HTTP error status.
inline constexpr const char* REFUSED = "HALDEK_REFUSED";
// An answer that is not JSON.
inline constexpr const char* ANSWER_INVALID = "HALDEK_ANSWER_INVALID";
}  // namespace haldek_codes

// A refusal of the gate reader; the text is one code.
class HaldekError : public zeledge::InvalidValueError {
 public:
  explicit HaldekError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
  const char* kind() const noexcept override { return zeledge::kinds::HALDEK; }
};

struct DecisionRow {
  std::string name;      // the case; never empty
  std::string decision;  // never empty
  std::string amount;    // empty when the gate gave no text
  std::string counterparty_status;
  bool operator==(const DecisionRow&) const = default;
};

using DecisionsFetcher = std::function<std::vector<DecisionRow>()>;

// Rows of an object's "scenarios" list: each object row with a non-empty text
// "name" and "decision"; "amount" and "counterparty_status" kept only when
// texts. Anything else gives no row.
std::vector<DecisionRow> normalize_decisions(const zeledge::Json& answer);

// A fetcher of the gate's decisions at gate_address + "/v1/decisions"
// (trailing "/" removed), with "Authorization: Bearer" and the token of
// credential_file when one is given. Each call reads the token afresh and
// sends one GET; every failure throws HaldekError. The address is checked
// here: with a credential file it must be https or http to a loopback host.
DecisionsFetcher decisions_fetch(const std::string& gate_address,
                                 const std::optional<std::string>& credential_file = std::nullopt,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kavzeledge
