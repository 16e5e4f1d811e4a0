// The hackathon client: this device's side of a bilateral deal. It holds the
// device's own Ed25519 key ("hackathon-device.key", not the edge's
// "device.key"), activates the device with the coordinator, creates and joins
// offers, and confirms a deal by signing the exact canonical proposal the
// owner saw. It is also the device wallet whose key signs other services'
// requests. Files live in one directory (mode 0700): the key and the bearer
// token through the private key store, the state and the deal records by
// atomic replace. One client exists per directory in the process (open);
// its operations are thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"

namespace kavzeledge {

// Appended to the coordinator's base URL; operation paths follow it.
inline constexpr std::string_view HACKATHON_API_PATH = "/hackathon/api/v1";
// Prefixes every signed proposal.
inline constexpr std::string_view SIGNING_DOMAIN = "KAV:HACKATHON:DEAL:V1\n";
inline constexpr std::string_view HACKATHON_USER_AGENT = "KAV-ZELedge (hackathon edge)";
inline constexpr std::string_view DEAL_SCHEMA = "KAV_HACKATHON_DEAL_V1";

inline constexpr std::string_view HACKATHON_SEED_FILE = "hackathon-device.key";
inline constexpr std::string_view HACKATHON_TOKEN_FILE = "hackathon-activation.token";
inline constexpr std::string_view HACKATHON_STATE_FILE = "hackathon-state.json";
inline constexpr std::string_view HACKATHON_RECORDS_DIR = "hackathon-records";

// Longest device name sent, in characters.
inline constexpr std::size_t DEVICE_NAME_MAX_CHARS = 80;

namespace hackathon_codes {
inline constexpr const char* DEVICE_KEY_UNAVAILABLE = "DEVICE_KEY_UNAVAILABLE";
inline constexpr const char* DEVICE_KEY_INVALID = "DEVICE_KEY_INVALID";
inline constexpr const char* ACTIVATION_REQUIRED = "ACTIVATION_REQUIRED";
inline constexpr const char* ACTIVATION_TOKEN_MISSING = "ACTIVATION_TOKEN_MISSING";
inline constexpr const char* PROPOSAL_MISSING = "PROPOSAL_MISSING";
inline constexpr const char* REQUEST_REFUSED = "REQUEST_REFUSED";
inline constexpr const char* SERVICE_UNREACHABLE = "HACKATHON_SERVICE_UNREACHABLE";
inline constexpr const char* INVALID_SERVICE_RESPONSE = "INVALID_SERVICE_RESPONSE";
// A base URL that is not https (plain http only to this machine), or that
// carries a user, a query or a fragment.
inline constexpr const char* URL_REQUIRES_TLS = "HACKATHON_URL_REQUIRES_TLS";
// No coordinator address is configured: nothing can be sent.
inline constexpr const char* NOT_CONFIGURED = "HACKATHON_NOT_CONFIGURED";
// A second client on a directory that already has one, with another address.
inline constexpr const char* CLIENT_ALREADY_OPEN = "HACKATHON_CLIENT_ALREADY_OPEN";
// A deal id that is not "deal-" and 32 lower-case hex digits.
inline constexpr const char* DEAL_ID_INVALID = "DEAL_ID_INVALID";
// Input text that is not UTF-8.
inline constexpr const char* TEXT_INVALID = "HACKATHON_TEXT_INVALID";
// The proposal fetched at confirmation is not the one the owner saw (or the
// digest given is not 64 lower-case hex digits).
inline constexpr const char* PROPOSAL_CHANGED = "PROPOSAL_CHANGED";
// The proposal fetched is not a well-formed proposal of this deal and member.
inline constexpr const char* PROPOSAL_INVALID = "PROPOSAL_INVALID";
// The state file is not an object of texts.
inline constexpr const char* STATE_INVALID = "HACKATHON_STATE_INVALID";
}  // namespace hackathon_codes

// A refusal of the client; the text is one reason code.
class HackathonError : public zeledge::InvalidValueError {
 public:
  explicit HackathonError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
  const char* kind() const noexcept override { return zeledge::kinds::HACKATHON; }
};

struct HackathonOptions {
  // The coordinator's base URL, which may carry a path prefix; trailing
  // slashes are removed and HACKATHON_API_PATH is appended. https, or http
  // to a loopback host. Empty: no coordinator (requests refuse with
  // NOT_CONFIGURED; the key and the status still work).
  std::string base_url;
  // PEM file of trusted CA certificates; empty: the system's store. Servers
  // are verified either way.
  std::string ca_file;
  std::chrono::milliseconds timeout{20000};
};

// The Ed25519 key of a hackathon directory, held by nothing but its path: the
// seed file is created on first use (exclusively: of racing creators one
// wins and all use its key) and never replaced. The signer reads the seed at
// each call. Throws HackathonError DEVICE_KEY_UNAVAILABLE or
// DEVICE_KEY_INVALID.
zeledge::DeviceIdentity hackathon_identity(const std::string& directory);

// The device wallet other services sign with: the key file (which must
// already exist for them), its public key and its signatures.
class DeviceWallet {
 public:
  virtual ~DeviceWallet() = default;
  virtual const std::string& directory() const = 0;
  virtual bool has_device_key() const = 0;
  // 64 lower-case hex digits; creates the key when there is none.
  virtual std::string public_key() = 0;
  // The 64-byte Ed25519 signature of message.
  virtual std::string sign(std::string_view message) = 0;
};

// The lower-case hex SHA-256 of a proposal's compact sorted JSON, the digest
// the owner is shown and confirm compares with.
std::string proposal_sha256(const zeledge::Json& proposal);

// A service base URL with its trailing slashes removed, when it has a host,
// no user part, query or fragment, and is https, or http to a loopback host;
// otherwise nothing.
std::optional<std::string> checked_base_url(std::string_view text);

// Whether text is "deal-" and 32 lower-case hex digits.
bool is_deal_id(std::string_view text);

class HackathonClient : public DeviceWallet {
 public:
  // The process's one client on directory (made mode 0700, created when
  // missing). A second open of the same directory while the first client
  // lives returns that client when the addresses agree, and refuses with
  // CLIENT_ALREADY_OPEN when they do not. Throws URL_REQUIRES_TLS.
  static std::shared_ptr<HackathonClient> open(const std::string& directory, const HackathonOptions& options = {});
  ~HackathonClient() override;
  HackathonClient(const HackathonClient&) = delete;
  HackathonClient& operator=(const HackathonClient&) = delete;

  const std::string& directory() const override { return directory_; }
  // Base URL and API path, or empty without a coordinator.
  const std::string& api_url() const { return api_url_; }
  const std::string& seed_path() const { return seed_path_; }
  const std::string& token_path() const { return token_path_; }
  const std::string& state_path() const { return state_path_; }
  const std::string& records() const { return records_; }

  // {"activated": whether the token file exists} followed by the state's
  // fields.
  zeledge::Json status() const;
  bool has_device_key() const override;
  std::string public_key() override;
  std::string sign(std::string_view message) override;
  zeledge::DeviceIdentity identity() const;

  // Sends the trimmed code, the trimmed device name cut to its first 80
  // characters and the public key, unauthorised; stores the token, then the
  // state of the reply's member_id, device_id and display_name; returns the
  // state. Nothing is stored when the reply has no usable token or lacks one
  // of the three texts.
  zeledge::Json activate(std::string_view code, std::string_view device_name);
  // Description trimmed, amount as trimmed text, currency trimmed and upper
  // case. Returns the reply.
  zeledge::Json create_offer(std::string_view description, std::string_view amount, std::string_view currency);
  // Join code trimmed and upper case. Returns the reply (the deal view).
  zeledge::Json join_offer(std::string_view join_code);
  // The reply's deals when it is a list, else an empty list.
  zeledge::Json deals();
  // One deal's view (for showing its proposal before confirming).
  zeledge::Json deal(std::string_view deal_id);
  // Fetches the deal and signs its proposal only when the proposal is well
  // formed for this deal and member and its digest is
  // expected_proposal_sha256; posts the digest and the signature; saves the
  // reply as the deal's record when it names this deal. Returns the reply.
  zeledge::Json confirm(std::string_view deal_id, std::string_view expected_proposal_sha256);

  // The one request routine: document as compact sorted JSON, the bearer
  // token when authorised (read before anything is sent). Returns the reply
  // object.
  zeledge::Json request(std::string_view method, const std::string& path, const std::optional<zeledge::Json>& document,
                        bool authorised = true);

 private:
  HackathonClient(std::string directory, std::string api_url, HackathonOptions options);
  std::string token() const;
  std::optional<std::string> member_id() const;

  std::string directory_;
  std::string api_url_;
  HackathonOptions options_;
  std::string seed_path_;
  std::string token_path_;
  std::string state_path_;
  std::string records_;
  // Serialises this client's writes of the state and the records.
  mutable std::mutex write_mutex_;
};

}  // namespace kavzeledge
