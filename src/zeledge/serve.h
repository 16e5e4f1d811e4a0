// The core process: one command that gives an edge its faces, the local
// page (the human's port), the MCP wire over TCP (the agents' port) and the
// device identity, joined only by TCP so it runs the same on a plain machine
// and in a container. Both faces bind loopback unless told otherwise; a face
// bound elsewhere is announced loudly, since neither has a login.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace zeledge {
namespace serve {

inline constexpr int DEFAULT_MCP_PORT = 9137;
inline constexpr const char* NO_IDENTITY_NOTICE =
    "serve: no Ed25519 signing on this machine \xe2\x80\x94 running WITHOUT a device identity (valid, and said out "
    "loud rather than faked)";
inline constexpr const char* MARKET_NEEDS_IDENTITY = "serve: market worker requires the device identity/signing extra";
inline constexpr const char* VORTAN_SETTINGS_TOGETHER =
    "serve: ZELEDGE_VORTAN_URL and ZELEDGE_VORTAN_TOKEN_FILE must be set together";
// A book file is served read-only: a handshake could never be recorded.
inline constexpr const char* MARKET_NEEDS_RECORDING_EDGE =
    "serve: the market worker records handshakes, and --book serves a read-only view \xe2\x80\x94 use it without "
    "ZELEDGE_MARKET_CONFIG";
inline constexpr const char* HANDSHAKE_NOT_FOR_THIS_EDGE = "HANDSHAKE_NOT_FOR_THIS_EDGE";
inline constexpr const char* MARKET_THREAD_NAME = "zeledgex-market-worker";
// How long a stop waits for a sweep in flight.
inline constexpr int MARKET_STOP_WAIT_SECONDS = 5;

struct ServeOptions {
  bool demo = false;
  std::string book_path;
  int ui_port = 8377;
  int mcp_port = DEFAULT_MCP_PORT;
  std::string data_dir;  // where the device identity lives; empty: none
};

// The environment value trimmed of surrounding blanks; fallback when unset
// or blank.
std::string env_value(const char* name, std::string_view fallback = "");

// True for 127.0.0.0/8, "localhost" and "::1" (bracketed or not).
bool is_loopback_address(std::string_view host);

// Runs the core until SIGINT or SIGTERM. 0 after an interrupt; 1 when the
// edge, identity or a port cannot be had; 2 for a usage error or a market
// configuration that cannot run (no identity, another member, a read-only
// book, an invalid configuration or settlement setting).
int serve_command(const ServeOptions& options, std::ostream& err);

}  // namespace serve
}  // namespace zeledge
