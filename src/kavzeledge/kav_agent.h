// The agent "kav" as the desktop runtime builds it from the configuration:
// the Reduzaz transport that `foundry_mcp_url` names (a "file://" address
// is the offline canon pack and opens no connection; any other is the live
// MCP transport with `foundry_token_file`, behind the `search_vanguard`
// bridge when `foundry_search_surface` says so), and over it the harness
// with its default options. Construction failures (a token file too open, a
// pack that cannot be read) are thrown to the runtime, which then is not
// built. Thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "kavzeledge/config.h"
#include "kavzeledge/doctrine.h"
#include "kavzeledge/harness.h"
#include "kavzeledge/model_profile.h"
#include "kavzeledge/seam.h"

namespace kavzeledge {

inline constexpr const char* VANGUARD_SURFACE = "search_vanguard";

// The transport `foundry_mcp_url` names, or none when it is empty.
std::optional<CanonTransport> reduzaz_transport(const Config& config);

// The harness "kav" over supplied, or else over the configured transport;
// null when there is neither. context: the runtime's agent context;
// profile: the company's model, if any.
std::unique_ptr<KavHarness> build_kav_agent(const Config& config, AgentContext context,
                                            std::optional<ModelProfile> profile,
                                            std::optional<CanonTransport> supplied = std::nullopt);

// The same in the shape of the runtime's builder of "kav": an empty
// supplied transport means the configured one.
std::shared_ptr<EdgeAgent> kav_agent(const Config& config, const AgentContext& context,
                                     const std::optional<ModelProfile>& profile, const Transport& supplied);

}  // namespace kavzeledge
