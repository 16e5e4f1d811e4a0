/*
 * Chooses the canon transport from the configuration and builds the harness on it. Both builders
 * end in build_kav_agent, where a supplied transport takes precedence and a null result means that
 * there was none to use.
 */
#include "kavzeledge/kav_agent.h"

#include <string_view>
#include <utility>

namespace kavzeledge {

std::optional<CanonTransport> reduzaz_transport(const Config& config) {
  const std::string& url = config.foundry_mcp_url;
  if (url.empty()) {
    return std::nullopt;
  }
  if (std::string_view(url).substr(0, 7) == "file://") {
    return CanonTransport(file_canon_transport(url));
  }
  HttpMcpOptions options;
  options.token_file = config.foundry_token_file;
  Transport live = http_mcp_transport(url, options);
  if (config.foundry_search_surface == VANGUARD_SURFACE) {
    return CanonTransport(vanguard_bridge_transport(std::move(live)));
  }
  return CanonTransport(std::move(live));
}

std::unique_ptr<KavHarness> build_kav_agent(const Config& config, AgentContext context,
                                            std::optional<ModelProfile> profile,
                                            std::optional<CanonTransport> supplied) {
  // With a supplied transport the configuration is not consulted, so its token file is neither
  // read nor checked.
  std::optional<CanonTransport> transport = supplied ? std::move(supplied) : reduzaz_transport(config);
  // The second test catches an optional that is filled but holds an empty transport.
  if (!transport || !*transport) {
    return nullptr;
  }
  HarnessOptions options;
  options.transport = std::move(*transport);
  options.profile = std::move(profile);
  return std::make_unique<KavHarness>(std::move(context), std::move(options));
}

std::shared_ptr<EdgeAgent> kav_agent(const Config& config, const AgentContext& context,
                                     const std::optional<ModelProfile>& profile, const Transport& supplied) {
  std::optional<CanonTransport> given;
  // An empty function must leave the optional unset; wrapped, it would count as supplied and keep
  // the configured transport from being tried.
  if (supplied) {
    given = CanonTransport(supplied);
  }
  return build_kav_agent(config, context, profile, std::move(given));
}

}  // namespace kavzeledge
