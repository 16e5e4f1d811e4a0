// The Studio's client of the company boundary (the MIRVAL gateway on this
// computer). It holds no authority of its own: a connection proves the
// company with the desktop's wallet (the hackathon device key, bound at the
// Vudarir) by signing the gateway's short-lived challenge in a fenced signer
// child, and keeps the bearer token it gets in this process only. Every file
// and answer is read strictly (closed key sets, patterns, sizes, files that
// must not change while read). The client's state sits behind its own lock;
// network calls and signing run outside it, and a generation counter
// discards answers that arrive after a disconnect. Thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* MIRVAL_CONFIG_FILE = "mirval-client.json";
inline constexpr const char* MIRVAL_CONFIG_SCHEMA = "mirval-studio-client/v1";
inline constexpr const char* MIRVAL_SCOPE = "LOCAL_LAB";
inline constexpr const char* MIRVAL_MODE = "PILOT_MISSION_PASSPORT";
inline constexpr std::size_t MIRVAL_MAX_ANSWER = 1000000;
inline constexpr std::size_t MIRVAL_MAX_REQUEST_BODY = 65536;
inline constexpr std::int64_t MIRVAL_MAX_CONFIG_BYTES = 16384;
inline constexpr std::int64_t MIRVAL_MAX_KEY_BYTES = 4096;
inline constexpr std::int64_t MIRVAL_MAX_WALLET_FILE_BYTES = 16384;
// Times and expiries lie below 2^53.
inline constexpr std::int64_t MIRVAL_LARGEST_NUMBER = 9007199254740992;
inline constexpr std::int64_t MIRVAL_CHALLENGE_WINDOW_SECONDS = 60;
inline constexpr std::int64_t MIRVAL_SESSION_SECONDS = 300;
inline constexpr int MIRVAL_SIGNER_SECONDS = 20;
inline constexpr int MIRVAL_GATEWAY_SECONDS = 120;
// The switch that makes the installed desktop executable the signer child.
inline constexpr const char* MIRVAL_SIGNER_SWITCH = "--mirval-sign";
inline constexpr std::string_view MIRVAL_CHAMBER_BIND_FILE = "chamber-device-bind.json";

// The session signing domain: the text followed by one zero byte.
std::string mirval_signing_domain();

namespace mirval_codes {
inline constexpr const char* UNAVAILABLE = "MIRVAL_EDGE_UNAVAILABLE";
inline constexpr const char* CONFIG = "MIRVAL_EDGE_CONFIG";
inline constexpr const char* ORIGIN = "MIRVAL_EDGE_ORIGIN";
inline constexpr const char* COMPANY = "MIRVAL_EDGE_COMPANY";
inline constexpr const char* INVALID = "MIRVAL_EDGE_INVALID";
inline constexpr const char* EXISTING_WALLET_REQUIRED = "MIRVAL_EDGE_EXISTING_WALLET_REQUIRED";
inline constexpr const char* WALLET_BINDING = "MIRVAL_EDGE_WALLET_BINDING";
inline constexpr const char* WALLET_CHANGED = "MIRVAL_EDGE_WALLET_CHANGED";
inline constexpr const char* CHALLENGE = "MIRVAL_EDGE_CHALLENGE";
inline constexpr const char* PURPOSE = "MIRVAL_EDGE_PURPOSE";
inline constexpr const char* CHALLENGE_BINDING = "MIRVAL_EDGE_CHALLENGE_BINDING";
inline constexpr const char* CHALLENGE_EXPIRED = "MIRVAL_EDGE_CHALLENGE_EXPIRED";
inline constexpr const char* CHALLENGE_MESSAGE = "MIRVAL_EDGE_CHALLENGE_MESSAGE";
inline constexpr const char* FROZEN_SIGNER_UNAVAILABLE = "MIRVAL_EDGE_FROZEN_SIGNER_UNAVAILABLE";
inline constexpr const char* NATIVE_SIGNER_UNAVAILABLE = "MIRVAL_EDGE_NATIVE_SIGNER_UNAVAILABLE";
inline constexpr const char* NATIVE_SIGNING_REFUSED = "MIRVAL_EDGE_NATIVE_SIGNING_REFUSED";
inline constexpr const char* SESSION = "MIRVAL_EDGE_SESSION";
inline constexpr const char* SESSION_BINDING = "MIRVAL_EDGE_SESSION_BINDING";
inline constexpr const char* SESSION_EXPIRED = "MIRVAL_EDGE_SESSION_EXPIRED";
inline constexpr const char* MODE = "MIRVAL_EDGE_MODE";
inline constexpr const char* CONNECT_IN_PROGRESS = "MIRVAL_EDGE_CONNECT_IN_PROGRESS";
inline constexpr const char* CONNECT_CANCELLED = "MIRVAL_EDGE_CONNECT_CANCELLED";
inline constexpr const char* CONNECT_REFUSED = "MIRVAL_EDGE_CONNECT_REFUSED";
inline constexpr const char* CONNECT_REQUIRED = "MIRVAL_EDGE_CONNECT_REQUIRED";
inline constexpr const char* ROUTE = "MIRVAL_EDGE_ROUTE";
inline constexpr const char* REQUEST = "MIRVAL_EDGE_REQUEST";
inline constexpr const char* RESPONSE = "MIRVAL_EDGE_RESPONSE";
inline constexpr const char* RAIL_STATUS = "MIRVAL_EDGE_RAIL_STATUS";
inline constexpr const char* REQUEST_REFUSED = "MIRVAL_EDGE_REQUEST_REFUSED";
inline constexpr const char* BUSY = "MIRVAL_EDGE_BUSY";
inline constexpr const char* RECORD_UNAVAILABLE = "MIRVAL_EDGE_RECORD_UNAVAILABLE";
inline constexpr const char* UPSTREAM_REFUSED = "MIRVAL_EDGE_UPSTREAM_REFUSED";
inline constexpr const char* CONNECTION_UNCERTAIN = "MIRVAL_EDGE_CONNECTION_UNCERTAIN";
inline constexpr const char* CLOCK = "MIRVAL_EDGE_CLOCK";
// What the signer child writes on any refusal.
inline constexpr const char* CHILD_REFUSED = "NATIVE_SIGNING_REFUSED";
}  // namespace mirval_codes

// A refusal of the company boundary: a fixed code and an HTTP status. Its
// text is the code; it never carries an upstream body, a token or a path.
class MirvalClientError : public zeledge::InvalidValueError {
 public:
  explicit MirvalClientError(const std::string& code = mirval_codes::UNAVAILABLE, int status = 403)
      : zeledge::InvalidValueError(code), status_(status) {}
  std::string code() const { return what(); }
  int status() const { return status_; }
  const char* kind() const noexcept override { return "MirvalClientError"; }

 private:
  int status_;
};

struct MirvalConfig {
  // Checks the origin (ORIGIN), the member (COMPANY) and that the wallet
  // directory is absolute (CONFIG).
  MirvalConfig(std::string origin, std::string member_id, std::string wallet_directory);
  std::string origin;
  std::string member_id;
  std::string wallet_directory;
  // The gateway's port, from the origin.
  int port() const;
};

// Reads mirval-client.json with the guarded read; every failure is CONFIG.
// In its own namespace: the product configuration has a load_config too.
namespace mirval {
MirvalConfig load_config(const std::string& path);
}  // namespace mirval

// The strict reading of every boundary text: at most limit bytes, UTF-8,
// JSON without duplicate names, NaN or infinity, an object at the top.
// Throws MirvalClientError INVALID.
zeledge::Json strict_json(std::string_view bytes, std::size_t limit = MIRVAL_MAX_ANSWER);

// Keys sorted, no blanks, every non-ASCII character escaped; the result is
// ASCII. Throws MirvalClientError INVALID for a non-finite number.
std::string mirval_canonical_bytes(const zeledge::Json& value);

// Pattern checks shared with the bridge.
bool is_mirval_id(std::string_view text);
bool is_mirval_hex(std::string_view text);
bool is_mirval_hash(std::string_view text);

// The identity of one wallet file, remembered to see that it did not change.
struct WalletFiles;

// The wallet's public identity and the identities of its three files.
struct WalletCheck {
  std::string chamber_member_id;
  std::string device_id;
  std::string public_key;
  std::vector<std::string> paths;
  std::shared_ptr<WalletFiles> files;
};

// The wallet check: the directory and its three files as the wallet
// directory must hold them; with a payload, its identity fields must equal
// the wallet's. Throws EXISTING_WALLET_REQUIRED, WALLET_BINDING or
// WALLET_CHANGED.
WalletCheck check_wallet(const MirvalConfig& config, const zeledge::Json* payload = nullptr);
// Throws WALLET_CHANGED unless the three files still have their identities.
void check_wallet_unchanged(const WalletCheck& check);

// The challenge check at time now; returns the message to sign (the domain
// followed by the canonical bytes of the twelve-key payload).
std::string check_challenge(const zeledge::Json& challenge, const MirvalConfig& config, std::int64_t now);

// The session check.
void check_session(const zeledge::Json& session, const MirvalConfig& config, const WalletCheck& identity,
                   std::int64_t now, std::int64_t latest_expiry);

// The route rule, before anything is sent: throws ROUTE (404) or REQUEST
// (400).
void check_route(std::string_view method, std::string_view path, const std::optional<zeledge::Json>& body);

// One gateway answer as the transport got it.
struct GatewayAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};
// One gateway call: method, path, the body's canonical bytes (none for
// GET), the bearer token (none without). Throws MirvalClientError
// CONNECTION_UNCERTAIN (502) when no answer came, RESPONSE when it was too
// long.
using MirvalTransport =
    std::function<GatewayAnswer(const std::string& method, const std::string& path,
                                const std::optional<std::string>& body, const std::optional<std::string>& token)>;
// The loopback transport to 127.0.0.1 on the origin's port.
MirvalTransport loopback_transport(const MirvalConfig& config);

// Seconds since the epoch, as a number.
using MirvalClock = std::function<double()>;

// Signs the message in the isolated signer: gets the canonical input bytes,
// returns the child's output and whether it ended with status 0. Throws
// MirvalClientError for a signer that cannot be started.
struct SignerRun {
  bool exited_zero = false;
  std::string output;
};
using MirvalSigner = std::function<SignerRun(const std::string& input)>;
// The installed executable run again with MIRVAL_SIGNER_SWITCH (or the
// program given), input on standard input, 20 seconds.
MirvalSigner child_signer(std::vector<std::string> argv = {});

struct MirvalClientOptions {
  MirvalClock clock;          // empty: the system clock
  MirvalTransport transport;  // empty: the loopback transport
  MirvalSigner signer;        // empty: child_signer()
  // Where the signer's code lives (the installed executable); empty: the
  // running executable.
  std::string import_root;
};

class MirvalClient {
 public:
  explicit MirvalClient(MirvalConfig config, MirvalClientOptions options = {});
  ~MirvalClient();
  MirvalClient(const MirvalClient&) = delete;
  MirvalClient& operator=(const MirvalClient&) = delete;

  const MirvalConfig& config() const { return config_; }

  // {"connected", "member_id", "origin", "session"}; an expired session is
  // cleared first.
  zeledge::Json status();
  // {"session": the checked session}; never the token.
  zeledge::Json connect();
  // {"status": "SIGNED_OUT"}; logs a held token out. Safe at any time.
  zeledge::Json disconnect();
  // A route of the route rule, checked before anything is sent; returns the
  // checked answer.
  zeledge::Json request(const std::string& method, const std::string& path, const std::optional<zeledge::Json>& body);

 private:
  std::int64_t now() const;
  void clear_locked();
  zeledge::Json call(const std::string& method, const std::string& path, const std::optional<zeledge::Json>& body,
                     const std::optional<std::string>& token);
  zeledge::Json checked_mode(const zeledge::Json& answer) const;
  std::string sign(const WalletCheck& wallet, const zeledge::Json& challenge, const std::string& message);
  void logout_quietly(const std::string& token);
  zeledge::Json request_checked(const std::string& method, const std::string& path,
                                const std::optional<zeledge::Json>& body);

  MirvalConfig config_;
  MirvalClientOptions options_;
  std::recursive_mutex mutex_;
  // The current connection: token, wallet identity and session.
  struct Connection;
  std::shared_ptr<const Connection> connection_;
  std::uint64_t generation_ = 0;
  bool connecting_ = false;
};

// The desktop host's start-up step: the client on DIR/mirval-client.json
// when that entry exists (a link whose target is missing included), else
// none. Throws MirvalClientError CONFIG for a file that does not load. At
// shutdown the host calls disconnect() on it.
std::shared_ptr<MirvalClient> configured_mirval_client(const std::string& data_dir, MirvalClientOptions options = {});

// The signer child's side: reads its input from standard input, fences
// itself, reads the key, checks it and the window, and writes the
// signature; on any refusal it writes {"error": "NATIVE_SIGNING_REFUSED"}.
// Returns the exit status (0 or 1); once fenced, the process ends there
// without running exit handlers. after_fence runs right after the fence
// is installed (tests probe the fence there).
int mirval_signer_main(const std::function<void(const zeledge::Json& input)>& after_fence = {});

}  // namespace kavzeledge
