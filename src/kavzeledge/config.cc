/*
 * Turns the text of a JSON configuration into a filled Config, or throws a ConfigError at the
 * first rule the text breaks. load_config only reads the file and hands its text to parse_config,
 * which settles the field set before it looks at single values and builds the Config last, so a
 * caller never receives a half-checked one. The key tables drive both the refusal of unknown keys
 * and the copying of text fields. example_config goes the other way and writes a starting document
 * with the same key names.
 */
#include "kavzeledge/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/file.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

const char* const REQUIRED_KEYS[] = {"schema_v", "member_id", "data_dir"};

// Every optional key that holds text, with its default.
struct TextKey {
  const char* name;
  // A pointer to member lets one loop in parse_config fill every text field without naming each of
  // them.
  std::string Config::*field;
};
// A row here makes a key known, has its type checked and gets it copied; a text field of Config
// without a row cannot be set from the file.
const TextKey TEXT_KEYS[] = {
    {"foundry_mcp_url", &Config::foundry_mcp_url},
    {"foundry_search_surface", &Config::foundry_search_surface},
    {"foundry_token_file", &Config::foundry_token_file},
    {"register_kav_mcp_url", &Config::register_kav_mcp_url},
    {"booth_surface_url", &Config::booth_surface_url},
    {"zoderid_web_url", &Config::zoderid_web_url},
    {"chamber_read_url", &Config::chamber_read_url},
    {"vortan_url", &Config::vortan_url},
    {"accounting_url", &Config::accounting_url},
    {"book_url", &Config::book_url},
    {"daily_course_url", &Config::daily_course_url},
    {"promo_feed_url", &Config::promo_feed_url},
    {"haldek_url", &Config::haldek_url},
    {"haldek_token_file", &Config::haldek_token_file},
};
// Names only: defaults and ranges stand in parse_config, so a new number key needs code there as
// well, or it is accepted and ignored.
const char* const NUMBER_KEYS[] = {"poll_seconds", "jitter_seconds", "studio_port"};

bool known_key(const std::string& key) {
  for (const char* k : REQUIRED_KEYS) {
    if (key == k) {
      return true;
    }
  }
  for (const auto& k : TEXT_KEYS) {
    if (key == k.name) {
      return true;
    }
  }
  for (const char* k : NUMBER_KEYS) {
    if (key == k) {
      return true;
    }
  }
  return false;
}

// A JSON whole number (never a boolean, never 60.0) that fits in 64 bits.
std::optional<std::int64_t> whole_number(const Json& value) {
  // is_number_integer is also true for unsigned values, so the unsigned case comes first;
  // 9223372036854775808, one above INT64_MAX, is refused here instead of wrapping to a negative
  // number.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

// An absent key gives the fallback, but a key that is present with null, text or a fraction gives
// nullopt, so a bad value is never silently replaced by the default.
std::optional<std::int64_t> number_or_default(const Json& object, const char* key, std::int64_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    return fallback;
  }
  return whole_number(*it);
}

std::string under(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string Config::profile_path() const {
  return under(data_dir, "model-profile.json");
}
std::string Config::notices_path() const {
  return under(data_dir, "steward-notices.jsonl");
}
std::string Config::steward_state_path() const {
  return under(data_dir, "steward-state.jsonl");
}
std::string Config::local_pending_path() const {
  return under(data_dir, "market-owner-inbox.jsonl");
}

Config parse_config(const std::string& text) {
  Json value;
  try {
    // Inside the same try as the parser, so bad encoding and bad syntax both surface as
    // CONFIG_UNREADABLE.
    zeledge::check_utf8(text);
    value = zeledge::parse_json(text);
  } catch (const zeledge::Error& e) {
    throw ConfigError(std::string("CONFIG_UNREADABLE:") + e.what());
  }

  // The field set: closed, complete, and every text key holding text. A null
  // or a number where text belongs is refused rather than turned into text.
  if (!value.is_object()) {
    throw ConfigError("CONFIG_FIELD_SET_INVALID");
  }
  for (const char* k : REQUIRED_KEYS) {
    if (!value.contains(k)) {
      throw ConfigError("CONFIG_FIELD_SET_INVALID");
    }
  }
  // A misspelled optional key such as "poll_second" stops the load here; otherwise the default
  // would apply unnoticed.
  for (const auto& item : value.items()) {
    if (!known_key(item.key())) {
      throw ConfigError("CONFIG_FIELD_SET_INVALID");
    }
  }
  // value is not const, so operator[] would insert a null for a missing key; the required-key loop
  // above has already ruled that out.
  const Json& schema = value["schema_v"];
  if (!schema.is_string() || schema.get<std::string>() != CONFIG_SCHEMA) {
    throw ConfigError("CONFIG_FIELD_SET_INVALID");
  }
  if (!value["data_dir"].is_string()) {
    throw ConfigError("CONFIG_FIELD_SET_INVALID");
  }
  for (const auto& k : TEXT_KEYS) {
    auto it = value.find(k.name);
    if (it != value.end() && !it->is_string()) {
      throw ConfigError("CONFIG_FIELD_SET_INVALID");
    }
  }

  const Json& member = value["member_id"];
  if (!member.is_string() || member.get<std::string>().empty()) {
    throw ConfigError("MEMBER_ID_REQUIRED");
  }

  // A jitter of 0 is allowed while a period of 0 is not. The null test on each optional must stand
  // before its dereference.
  auto poll = number_or_default(value, "poll_seconds", 60);
  auto jitter = number_or_default(value, "jitter_seconds", 30);
  if (!poll || *poll < 1 || *poll > MAX_WAIT_SECONDS || !jitter || *jitter < 0 || *jitter > MAX_WAIT_SECONDS) {
    throw ConfigError("POLL_INTERVAL_INVALID");
  }

  auto port = number_or_default(value, "studio_port", 8378);
  if (!port || *port < 1024 || *port > 65535) {
    throw ConfigError("STUDIO_PORT_INVALID");
  }

  Config config;
  // Absent keys keep the initial values of Config, while a key given as empty text overwrites its
  // default.
  for (const auto& k : TEXT_KEYS) {
    auto it = value.find(k.name);
    if (it != value.end()) {
      config.*(k.field) = it->get<std::string>();
    }
  }
  // Tested after the copy, so the default and a value from the file pass through the same check.
  if (config.foundry_search_surface != "foundry_search" && config.foundry_search_surface != "search_vanguard") {
    throw ConfigError("FOUNDRY_SEARCH_SURFACE_INVALID");
  }
  config.member_id = member.get<std::string>();
  config.data_dir = value["data_dir"].get<std::string>();
  config.poll_seconds = *poll;
  config.jitter_seconds = *jitter;
  // The range check above keeps the port within 1024 to 65535, so narrowing to int loses nothing.
  config.studio_port = static_cast<int>(*port);
  return config;
}

Config load_config(const std::string& path) {
  std::string text;
  try {
    text = platform::read_file(path);
  } catch (const std::system_error& e) {
    // system_error derives from std::exception, so it must be caught first for the plain system
    // message to be used.
    throw ConfigError("CONFIG_UNREADABLE:" + path + ": " + e.code().message());
  } catch (const std::exception& e) {
    throw ConfigError("CONFIG_UNREADABLE:" + path + ": " + e.what());
  }
  // Outside the try on purpose: a ConfigError from parsing would otherwise be caught as
  // std::exception and wrapped in a second CONFIG_UNREADABLE.
  return parse_config(text);
}

std::string example_config(const std::string& data_dir, const std::string& programme_site) {
  std::string site = programme_site;
  // Trailing slashes go, however many there are, so the path added below is joined by exactly one.
  while (!site.empty() && site.back() == '/') {
    site.pop_back();
  }
  // Keys written here must be in the tables above and the values must pass parse_config, or a
  // freshly written example would be refused on load.
  Json example = Json::object();
  example["schema_v"] = CONFIG_SCHEMA;
  example["member_id"] = "your-chamber-member-id";
  example["data_dir"] = data_dir;
  example["foundry_mcp_url"] = "";
  example["foundry_search_surface"] = "foundry_search";
  example["register_kav_mcp_url"] = "";
  example["booth_surface_url"] = "";
  example["zoderid_web_url"] = site + "/my-zoderid/";
  example["chamber_read_url"] = "";
  example["vortan_url"] = "";
  example["haldek_url"] = "";
  example["poll_seconds"] = 60;
  example["jitter_seconds"] = 30;
  example["studio_port"] = 8378;
  zeledge::DumpOptions options;
  options.indent = 1;
  return zeledge::dumps(example, options);
}

}  // namespace kavzeledge
