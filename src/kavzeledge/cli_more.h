// The `kavzeledge` subcommands over the wallet and the rail evidence:
// market-bind binds the hackathon client's key on a data directory to its
// member at the Vudarir; rail-edge prints the rail evidence of the Studio's
// AI actions. Like the others, each returns the exit status (0 done, 1 a
// refusal with its message on the error stream) and leaves usage errors (2)
// to the program's argument parser.
#pragma once

#include <array>
#include <ostream>
#include <string>

namespace kavzeledge::cli {

inline constexpr const char* MARKET_BIND_HELP = "bind this wallet key through the existing Vudarir";
inline constexpr const char* RAIL_EDGE_HELP = "this Studio's AI actions on its edge of the rail";
inline constexpr std::array<const char*, 3> RAIL_EDGE_VERBS = {"status", "refresh", "show"};

// The data directory has no wallet key yet. Binding never makes one: a key
// that exists only because of a mistyped --data would be bound to the
// member at the Vudarir without anybody holding it.
inline constexpr const char* WALLET_KEY_REQUIRED = "WALLET_KEY_REQUIRED";

struct MarketBindArgs {
  std::string data_dir;
  std::string chamber_url;
  std::string member_id;
  std::string edge_id;
  std::string install_version;
  std::string install_hash;
};

// Binds the wallet key of the hackathon client on data_dir through the
// Vudarir at chamber_url, with an enrollment of member, edge, install
// version and install hash; the binding file is written only after a valid
// answer. Prints the Vudarir's answer as JSON (keys sorted, one blank of
// indentation per level, ASCII) and a newline. On a refusal nothing goes
// to out, its code to err, and the answer is 1. No Studio is started.
int market_bind(const MarketBindArgs& args, std::ostream& out, std::ostream& err);

struct RailEdgeArgs {
  std::string config_path;
  std::string verb;  // one of RAIL_EDGE_VERBS
};

// Loads the configuration and prints the rail evidence view of its data
// directory and member: "status" {"edge", "summary"}, "refresh" the refresh
// result, "show" {"summary", "actions"}, as JSON with sorted keys and one
// blank of indentation per level, one document and a newline. status and
// show only read (no writer lock, so they never wait behind a Studio);
// refresh takes the writer lock through the rail edge. Without
// rail-edge.json the no-edge message goes to err, nothing is created, and
// the answer is 1; so for a configuration or rail edge refusal.
int rail_edge(const RailEdgeArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kavzeledge::cli
