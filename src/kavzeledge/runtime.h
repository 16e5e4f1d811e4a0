// Runtime: the living KAV layer of one loaded configuration. It assembles,
// one capability per configured address, the advisory agents, the register
// client, the steward with its file sink, the accounting client, the
// outside fetchers and the StudioCore the pages read, and it owns the
// steward pass (`tick`) and the wait between passes (`next_delay`).
//
// A runtime is immutable once built: a new configuration builds a new
// runtime whole, which replaces the old one through a RuntimeHolder, so a
// request thread always works on one complete runtime. The fetchers and the
// StudioCore are thread-safe; `tick` is serialised by the runtime itself
// (one steward pass at a time). A runtime holds no thread and needs no
// closing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/http_mcp.h"
#include "kavzeledge/market_scout.h"
#include "kavzeledge/model_profile.h"
#include "kavzeledge/seam.h"
#include "kavzeledge/steward.h"
#include "kavzeledge/vudarir.h"
#include "platform/shared_state.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

class AccountingClient;
class DeviceWallet;
class EdgeProcess;
class RailEdge;
class RegisterKavClient;
class StudioCore;

// Each outside read is bounded by its own time-out.
inline constexpr std::chrono::milliseconds BOOTH_FETCH_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds BOOK_FETCH_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds COURSE_FETCH_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds PROMO_FETCH_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds BALANCE_FETCH_TIMEOUT{6000};

// The runtime's files in the data directory, beside those Config derives.
inline constexpr const char* PROPAGATION_FILE = "propagation.jsonl";
inline constexpr const char* RAIL_DIR = "rail";
inline constexpr const char* WALLET_DIR = "wallet";
inline constexpr const char* RAIL_EDGE_FILE = "rail-edge.json";

inline constexpr const char* BALANCES_PATH = "/balances/";
// The only promotions shown: a row of any other class (a simulation's
// synthetic offer) is never offered as claimable.
inline constexpr const char* PROMOTIONAL = "PROMOTIONAL";

namespace runtime_codes {
// accounting_url and vortan_url both set: the balance would have two
// sources.
inline constexpr const char* MULTIPLE_BALANCE_SOURCES = "CONFIG_MULTIPLE_BALANCE_SOURCES";
// The configuration names a Reduzaz source, but this build has no agent
// "kav" to put over it: refusing is honest, running without it would not be.
inline constexpr const char* DOCTRINE_UNAVAILABLE = "KAV_DOCTRINE_UNAVAILABLE";
// The data directory holds rail-edge.json, but this build cannot keep rail
// evidence of AI actions: answering without it would pretend it is kept.
inline constexpr const char* RAIL_EDGE_UNAVAILABLE = "RAIL_EDGE_UNAVAILABLE";
}  // namespace runtime_codes

namespace fetch_codes {
// No HTTP answer: connection, time-out, TLS, an oversized answer, a URL
// the client refuses.
inline constexpr const char* UNREACHABLE = "FETCH_UNREACHABLE";
// An answer with a status other than 2xx; the detail names the status.
inline constexpr const char* REFUSED = "FETCH_REFUSED";
// An answer that is not JSON.
inline constexpr const char* ANSWER_INVALID = "FETCH_ANSWER_INVALID";
}  // namespace fetch_codes

// A failed outside read. The detail names the source and what happened,
// never a body.
class FetchError : public zeledge::CodedError {
 public:
  FetchError(const std::string& code, const std::string& detail) : zeledge::CodedError(code, detail) {}
  const char* kind() const noexcept override { return "FetchError"; }
};

// A source of the outside: returns the reshaped answer or throws.
using Fetch = std::function<zeledge::Json()>;

// ---- the reshaping of outside answers (pure) ------------------------------
// A list of {"participant_id", "offer", "need"} texts: the answer's "booths"
// when it is an object, else the answer; object rows only; the register's
// own names "participant", "offering", "seeking" are read too.
zeledge::Json booth_rows(const zeledge::Json& answer);
// The answer's "records" when it is an object, else the answer: its object
// rows.
zeledge::Json book_rows(const zeledge::Json& answer);
// {"title", "blurb", "video_url", "embed_url", "lesson_url"} as texts, or
// null unless the answer is an object with a title and a video or embed
// address.
zeledge::Json course_of(const zeledge::Json& answer);
// The answer's "promos" when it is an object, else the answer: object rows
// of class PROMOTIONAL with a title and a giver, each reduced to "giver",
// "title", "blurb", "claim_url", "offer_ref", "valid_until" as texts.
zeledge::Json promo_rows(const zeledge::Json& answer);
// The answer's "balance" when it is a JSON integer, else null.
zeledge::Json balance_of(const zeledge::Json& answer);

// vortan_url without its trailing "/", then "/balances/" and the encoded
// member.
std::string balance_url(const std::string& vortan_url, const std::string& member_id);

// ---- the fetchers: one GET each, no credentials, raised failures ------------
Fetch booth_fetch(const std::string& url, std::chrono::milliseconds timeout = BOOTH_FETCH_TIMEOUT);
Fetch book_fetch(const std::string& url, std::chrono::milliseconds timeout = BOOK_FETCH_TIMEOUT);
Fetch course_fetch(const std::string& url, std::chrono::milliseconds timeout = COURSE_FETCH_TIMEOUT);
Fetch promo_fetch(const std::string& url, std::chrono::milliseconds timeout = PROMO_FETCH_TIMEOUT);
Fetch balance_fetch(const std::string& vortan_url, const std::string& member_id,
                    std::chrono::milliseconds timeout = BALANCE_FETCH_TIMEOUT);

// ---- seams for collaborators built elsewhere ---------------------------------
// The agent "kav" over the owner's canon: the configuration, the runtime's
// agent context, the company's model and a supplied transport (empty: the
// one foundry_mcp_url names). Null when there is no transport.
using KavAgentBuilder =
    std::function<std::shared_ptr<EdgeAgent>(const Config& config, const AgentContext& context,
                                             const std::optional<ModelProfile>& profile, const Transport& supplied)>;
// The rail evidence object of a data directory that holds rail-edge.json.
using RailEdgeBuilder =
    std::function<std::shared_ptr<RailEdge>(const std::string& data_dir, const std::string& member_id)>;

// What this build links for them; empty when it has none, and a
// configuration that asks for one is then refused (runtime_codes).
KavAgentBuilder kav_agent_builder();
RailEdgeBuilder rail_edge_builder();

// A caller's own collaborators; each empty one is built from the
// configuration.
struct RuntimeOptions {
  // The data directory to use, whatever config.data_dir says; empty:
  // config.data_dir.
  std::string data_dir;
  Transport foundry_transport;
  std::shared_ptr<RegisterKavClient> register_client;
  BoothFetch booth_fetch;
  // Shared with every runtime that replaces this one; none: no edge client.
  std::shared_ptr<EdgeProcess> edge_process;
  // The device wallet that signs accounting reads; none: the hackathon
  // client of the data directory.
  std::shared_ptr<DeviceWallet> wallet;
  // Empty: kav_agent_builder() and rail_edge_builder().
  KavAgentBuilder kav_agent;
  RailEdgeBuilder rail_edge;
};

class Runtime {
 public:
  // Assembles in a fixed order; a refusal of any collaborator (or
  // runtime_codes) fails the whole runtime, and nothing half-built is kept.
  explicit Runtime(Config config, RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One steward pass: the owner inbox first, then the register's intents
  // (a failing register is skipped), the Vudarir pull into the propagation
  // journal (a failing pull is skipped), and the steward over the list with
  // each intent at its first occurrence. Returns the notices raised. An
  // unreadable owner inbox or a failing state write is raised.
  std::vector<Notice> tick() const;

  // poll_seconds + draw() * jitter_seconds; draw gives [0, 1), uniform by
  // default.
  double next_delay(const std::function<double()>& draw = {}) const;

  const Config& config() const { return config_; }
  const std::shared_ptr<EdgeProcess>& edge_process() const { return edge_process_; }
  const std::map<std::string, std::shared_ptr<EdgeAgent>>& agents() const { return agents_; }
  const std::shared_ptr<RegisterKavClient>& register_client() const { return register_client_; }
  const Steward& steward() const { return *steward_; }
  const std::shared_ptr<AccountingClient>& accounting() const { return accounting_; }
  const std::shared_ptr<RailEdge>& rail_edge() const { return rail_edge_; }
  StudioCore& studio() const { return *studio_; }
  // The same core, for holders that may outlive this runtime (the server).
  const std::shared_ptr<StudioCore>& studio_core() const { return studio_; }
  const ChamberFetch& chamber_fetch() const { return chamber_fetch_; }
  const std::string& propagation_path() const { return propagation_path_; }

 private:
  Config config_;
  std::shared_ptr<EdgeProcess> edge_process_;
  std::map<std::string, std::shared_ptr<EdgeAgent>> agents_;
  std::shared_ptr<RegisterKavClient> register_client_;
  std::unique_ptr<Steward> steward_;
  std::shared_ptr<AccountingClient> accounting_;
  std::shared_ptr<RailEdge> rail_edge_;
  std::shared_ptr<StudioCore> studio_;
  ChamberFetch chamber_fetch_;
  std::string propagation_path_;
  // One steward pass at a time: the steward's once-only memory is not
  // shared between threads.
  mutable std::mutex pass_mu_;
};

// The current runtime, replaced whole.
using RuntimeHolder = platform::SharedState<Runtime>;

// Builds a runtime for config that shares the current one's edge client and
// data directory (the new steward reloads the same once-only state) and
// installs it. A failing build throws and leaves the current runtime in
// place. Callers serialise switches against steward passes (the guided
// setup's lock). Returns the new runtime.
std::shared_ptr<const Runtime> switch_runtime(RuntimeHolder& holder, Config config, RuntimeOptions options = {});

}  // namespace kavzeledge
