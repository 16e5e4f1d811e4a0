// Product configuration: the closed `config.json` of the desktop layer, its
// validation into an immutable Config, the paths derived from it, and the
// example file that first starts write. Loading never rewrites the file and
// never repairs a value. All functions are pure apart from reading the file,
// and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "zeledge/errors.h"

namespace kavzeledge {

inline constexpr const char* CONFIG_SCHEMA = "kavzeledge-config.v1";

// The owner's standing page lives on the programme site; the example points
// there.
inline constexpr const char* PROGRAMME_SITE_URL = "https://zoderid.example";

// Longest steward period and jitter, in seconds: a timed wait must be able to
// hold them (one year, far beyond any sensible period).
inline constexpr std::int64_t MAX_WAIT_SECONDS = 365LL * 24 * 60 * 60;

// A configuration that cannot be used. The text is one code, e.g.
// "MEMBER_ID_REQUIRED" or "CONFIG_UNREADABLE:" plus what went wrong.
class ConfigError : public zeledge::InvalidValueError {
 public:
  explicit ConfigError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
  const char* kind() const noexcept override { return zeledge::kinds::CONFIG; }
};

struct Config {
  std::string member_id;
  std::string data_dir;  // as written; relative to the working directory
  std::string foundry_mcp_url;
  std::string foundry_search_surface = "foundry_search";
  std::string foundry_token_file;
  std::string register_kav_mcp_url;
  std::string booth_surface_url;
  std::string zoderid_web_url;
  std::string chamber_read_url;
  std::string vortan_url;
  std::string accounting_url;
  std::string book_url;
  std::string daily_course_url;
  std::string promo_feed_url;
  std::string haldek_url;
  std::string haldek_token_file;
  std::int64_t poll_seconds = 60;
  std::int64_t jitter_seconds = 30;
  int studio_port = 8378;

  std::string profile_path() const;        // data_dir/model-profile.json
  std::string notices_path() const;        // data_dir/steward-notices.jsonl
  std::string steward_state_path() const;  // data_dir/steward-state.jsonl
  std::string local_pending_path() const;  // data_dir/market-owner-inbox.jsonl
};

// Reads and validates path. Checks run in a fixed order and the first that
// fails decides the code: CONFIG_UNREADABLE:..., CONFIG_FIELD_SET_INVALID,
// MEMBER_ID_REQUIRED, POLL_INTERVAL_INVALID, STUDIO_PORT_INVALID,
// FOUNDRY_SEARCH_SURFACE_INVALID. Throws ConfigError.
Config load_config(const std::string& path);

// The same checks over text already read.
Config parse_config(const std::string& text);

// The example configuration for data_dir as JSON text with one-space
// indentation and no final newline.
std::string example_config(const std::string& data_dir, const std::string& programme_site = PROGRAMME_SITE_URL);

}  // namespace kavzeledge
