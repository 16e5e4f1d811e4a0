/*
 * Checks how configuration text becomes a Config, and which code a ConfigError carries when it
 * cannot. The table test edits a minimal valid object through small helpers, dumps it to text and
 * passes it to parse_config, so one case differs from a good file in one or two places. Two more
 * tests pin the defaults and the mapping from key to field. The ConfigFile tests go through
 * load_config with real files in a temporary folder, and feed the output of example_config back in
 * to show that it loads.
 */
#include "kavzeledge/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/json.h"

namespace {

using kavzeledge::Config;
using kavzeledge::ConfigError;
using zeledge::Json;

// Turns the outcome of a parse into one comparable string: the error's code, or "OK" when nothing
// is thrown. An exception of another type is not caught, so it fails the test instead of passing
// for a refusal.
std::string code_of(const std::string& text) {
  try {
    kavzeledge::parse_config(text);
  } catch (const ConfigError& e) {
    return e.code();
  }
  return "OK";
}

// Holds just the required keys. Removing one of them gives CONFIG_FIELD_SET_INVALID, as the table
// shows, so whatever a case adds to this base is the sole reason for its result.
Json minimal() {
  return Json{{"schema_v", "kavzeledge-config.v1"}, {"member_id", "m-1"}, {"data_dir", "/var/lib/kav"}};
}

// Takes base by value and returns the changed copy. A key already present is replaced and a new
// one is added; a null value stays in the object as null, which the parser treats differently from
// a missing key. The JSON library reads a braced list of pairs that start with strings as an
// object, so {{"poll_seconds", 0}} arrives here as one key with its value.
Json with(Json base, const Json& changes) {
  for (const auto& item : changes.items()) {
    base[item.key()] = item.value();
  }
  return base;
}

// Erasing a key that is not there changes nothing, so a misspelled name would return the base as
// it was.
Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

// Cases named "before" hold two faults at once, and the code they expect tells which check comes
// first: the field set before the member, the member and the poll interval before the port, the
// port before the search surface. Reordering checks in the parser changes these results even if
// each check stays correct.
TEST(LoadConfig, ChecksRunInOrderAndTheFirstFailureDecides) {
  // Kept as text because no built-in 64-bit integer can hold it; it is spliced into a hand-written
  // document below.
  const std::string big = "99999999999999999999999";
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  // The longest wait is accepted and one second more is refused, for poll and jitter alike. Taking
  // the limit from the header keeps both cases on the boundary if it moves.
  const auto max = kavzeledge::MAX_WAIT_SECONDS;
  // Numbers must be JSON integers: 60.0 and 8378.0 are refused although their values are whole,
  // and so are true and "60". 9223372036854775808 is one more than a signed 64-bit integer can
  // hold, so it must be refused and not wrap to a negative number. Zero is out of range for
  // poll_seconds but fine for jitter_seconds. Ports are accepted from 1024 to 65535, both ends
  // included.
  const std::vector<Case> cases = {
      {"not json", "{\"schema_v\": ", "CONFIG_UNREADABLE:"},
      {"empty file", "", "CONFIG_UNREADABLE:"},
      {"not utf-8", "{\"member_id\": \"\xff\"}", "CONFIG_UNREADABLE:"},
      {"array", "[1, 2]", "CONFIG_FIELD_SET_INVALID"},
      {"no schema", without(minimal(), "schema_v").dump(), "CONFIG_FIELD_SET_INVALID"},
      {"other schema", with(minimal(), {{"schema_v", "kavzeledge-config.v2"}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"schema not text", with(minimal(), {{"schema_v", 1}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"no member", without(minimal(), "member_id").dump(), "CONFIG_FIELD_SET_INVALID"},
      {"no data dir", without(minimal(), "data_dir").dump(), "CONFIG_FIELD_SET_INVALID"},
      {"unknown key", with(minimal(), {{"poll_secs", 60}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"unknown key before empty member", with(minimal(), {{"extra", ""}, {"member_id", ""}}).dump(),
       "CONFIG_FIELD_SET_INVALID"},
      {"null text key", with(minimal(), {{"foundry_mcp_url", nullptr}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"number text key", with(minimal(), {{"book_url", 5}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"list text key", with(minimal(), {{"haldek_token_file", Json::array()}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"null surface", with(minimal(), {{"foundry_search_surface", nullptr}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"data dir not text", with(minimal(), {{"data_dir", 5}}).dump(), "CONFIG_FIELD_SET_INVALID"},
      {"null text key before empty member", with(minimal(), {{"vortan_url", nullptr}, {"member_id", ""}}).dump(),
       "CONFIG_FIELD_SET_INVALID"},
      {"empty member", with(minimal(), {{"member_id", ""}}).dump(), "MEMBER_ID_REQUIRED"},
      {"number member", with(minimal(), {{"member_id", 7}}).dump(), "MEMBER_ID_REQUIRED"},
      {"null member", with(minimal(), {{"member_id", nullptr}}).dump(), "MEMBER_ID_REQUIRED"},
      {"empty member before bad port", with(minimal(), {{"member_id", ""}, {"studio_port", 1}}).dump(),
       "MEMBER_ID_REQUIRED"},
      {"poll 0", with(minimal(), {{"poll_seconds", 0}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll 60.0",
       "{\"schema_v\": \"kavzeledge-config.v1\", \"member_id\": \"m\", \"data_dir\": \"d\", "
       "\"poll_seconds\": 60.0}",
       "POLL_INTERVAL_INVALID"},
      {"poll true", with(minimal(), {{"poll_seconds", true}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll text", with(minimal(), {{"poll_seconds", "60"}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll null", with(minimal(), {{"poll_seconds", nullptr}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll beyond 64 bits",
       "{\"schema_v\": \"kavzeledge-config.v1\", \"member_id\": \"m\", \"data_dir\": \"d\", "
       "\"poll_seconds\": " +
           big + "}",
       "POLL_INTERVAL_INVALID"},
      {"poll 2^63",
       "{\"schema_v\": \"kavzeledge-config.v1\", \"member_id\": \"m\", \"data_dir\": \"d\", "
       "\"poll_seconds\": 9223372036854775808}",
       "POLL_INTERVAL_INVALID"},
      {"poll too long to wait", with(minimal(), {{"poll_seconds", max + 1}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll longest wait", with(minimal(), {{"poll_seconds", max}}).dump(), "OK"},
      {"jitter -1", with(minimal(), {{"jitter_seconds", -1}}).dump(), "POLL_INTERVAL_INVALID"},
      {"jitter 0", with(minimal(), {{"jitter_seconds", 0}}).dump(), "OK"},
      {"jitter 1.5", with(minimal(), {{"jitter_seconds", 1.5}}).dump(), "POLL_INTERVAL_INVALID"},
      {"jitter too long to wait", with(minimal(), {{"jitter_seconds", max + 1}}).dump(), "POLL_INTERVAL_INVALID"},
      {"poll 0 before bad port", with(minimal(), {{"poll_seconds", 0}, {"studio_port", 1023}}).dump(),
       "POLL_INTERVAL_INVALID"},
      {"port 1023", with(minimal(), {{"studio_port", 1023}}).dump(), "STUDIO_PORT_INVALID"},
      {"port 1024", with(minimal(), {{"studio_port", 1024}}).dump(), "OK"},
      {"port 65535", with(minimal(), {{"studio_port", 65535}}).dump(), "OK"},
      {"port 65536", with(minimal(), {{"studio_port", 65536}}).dump(), "STUDIO_PORT_INVALID"},
      {"port as float", with(minimal(), {{"studio_port", 8378.0}}).dump(), "STUDIO_PORT_INVALID"},
      {"port as text", with(minimal(), {{"studio_port", "8378"}}).dump(), "STUDIO_PORT_INVALID"},
      {"bad port before bad surface", with(minimal(), {{"studio_port", 1023}, {"foundry_search_surface", "x"}}).dump(),
       "STUDIO_PORT_INVALID"},
      {"unknown surface", with(minimal(), {{"foundry_search_surface", "search"}}).dump(),
       "FOUNDRY_SEARCH_SURFACE_INVALID"},
      {"empty surface", with(minimal(), {{"foundry_search_surface", ""}}).dump(), "FOUNDRY_SEARCH_SURFACE_INVALID"},
      {"bridge surface", with(minimal(), {{"foundry_search_surface", "search_vanguard"}}).dump(), "OK"},
  };
  for (const auto& c : cases) {
    std::string got = code_of(c.text);
    // An unreadable text is reported as the code plus a description that depends on the failure,
    // so only the prefix is fixed. rfind with position 0 can match at the start alone, and the
    // size check demands some text after the colon. The other codes are compared whole.
    if (c.code == "CONFIG_UNREADABLE:") {
      EXPECT_EQ(got.rfind(c.code, 0), 0u) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.code.size()) << c.name << ": the failure is described";
    } else {
      EXPECT_EQ(got, c.code) << c.name;
    }
  }
}

// Optional addresses and token files default to empty strings, while the search surface, the waits
// and the port have real defaults. Changing one of those defaults alters what a file with just the
// required keys means.
TEST(LoadConfig, OnlyRequiredKeysGiveEveryDefault) {
  Config c = kavzeledge::parse_config(minimal().dump());
  EXPECT_EQ(c.member_id, "m-1");
  EXPECT_EQ(c.data_dir, "/var/lib/kav");
  // Going through pointers lets a failure stop at no field: all the listed ones are compared.
  for (const std::string* text :
       {&c.foundry_mcp_url, &c.foundry_token_file, &c.register_kav_mcp_url, &c.booth_surface_url, &c.zoderid_web_url,
        &c.chamber_read_url, &c.vortan_url, &c.accounting_url, &c.book_url, &c.daily_course_url, &c.promo_feed_url,
        &c.haldek_url, &c.haldek_token_file}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_EQ(c.foundry_search_surface, "foundry_search");
  EXPECT_EQ(c.poll_seconds, 60);
  EXPECT_EQ(c.jitter_seconds, 30);
  EXPECT_EQ(c.studio_port, 8378);
  EXPECT_EQ(c.profile_path(), "/var/lib/kav/model-profile.json");
  EXPECT_EQ(c.notices_path(), "/var/lib/kav/steward-notices.jsonl");
  EXPECT_EQ(c.steward_state_path(), "/var/lib/kav/steward-state.jsonl");
  EXPECT_EQ(c.local_pending_path(), "/var/lib/kav/market-owner-inbox.jsonl");

  // A trailing slash on data_dir must not be doubled in the derived paths, and a relative
  // directory stays relative: "data/" gives data/model-profile.json.
  Config relative = kavzeledge::parse_config(with(minimal(), {{"data_dir", "data/"}}).dump());
  EXPECT_EQ(relative.profile_path(), "data/model-profile.json");
}

// The value of a text key contains the key's own name, so two fields swapped in the parser would
// each hold the wrong text. With equal values such a swap would go unnoticed.
TEST(LoadConfig, EveryKeyReachesItsOwnField) {
  Json full = minimal();
  const char* names[] = {"foundry_mcp_url",  "foundry_token_file", "register_kav_mcp_url", "booth_surface_url",
                         "zoderid_web_url",  "chamber_read_url",   "vortan_url",           "accounting_url",
                         "book_url",         "daily_course_url",   "promo_feed_url",       "haldek_url",
                         "haldek_token_file"};
  for (const char* name : names) {
    full[name] = std::string("value of ") + name;
  }
  full["foundry_search_surface"] = "search_vanguard";
  // These numbers differ from the defaults 60, 30 and 8378 and from one another, so a key that is
  // ignored or stored in the wrong field is caught.
  full["poll_seconds"] = 5;
  full["jitter_seconds"] = 7;
  full["studio_port"] = 9000;
  Config c = kavzeledge::parse_config(full.dump());
  // Runs parallel to names: entry i here must be the field for key i there. A new text key has to
  // be added to both lists at the same position, since the loop is bounded by names alone.
  const std::string* fields[] = {
      &c.foundry_mcp_url,  &c.foundry_token_file, &c.register_kav_mcp_url, &c.booth_surface_url, &c.zoderid_web_url,
      &c.chamber_read_url, &c.vortan_url,         &c.accounting_url,       &c.book_url,          &c.daily_course_url,
      &c.promo_feed_url,   &c.haldek_url,         &c.haldek_token_file};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(*fields[i], std::string("value of ") + names[i]);
  }
  EXPECT_EQ(c.foundry_search_surface, "search_vanguard");
  EXPECT_EQ(c.poll_seconds, 5);
  EXPECT_EQ(c.jitter_seconds, 7);
  EXPECT_EQ(c.studio_port, 9000);
}

// Gives each test its own temporary folder and removes it with its contents afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The result points into that array, and the assignment copies it before
    // the array goes out of scope.
    char tmpl[] = "/tmp/config-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call replaces the same config.json, so a test may load several texts in turn. The stream
  // is a temporary and has closed, with its bytes written, when the path is returned.
  std::string write(const std::string& text) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFile, MissingFileIsUnreadable) {
  try {
    kavzeledge::load_config(dir_ + "/absent.json");
    // Reached only if the load returns, so a missing file can never count as an empty or default
    // configuration.
    FAIL() << "loaded a missing file";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.code().rfind("CONFIG_UNREADABLE:", 0), 0u) << e.code();
    EXPECT_STREQ(e.kind(), "ConfigError");
  }
}

// The example serves as a file for people to edit, so its layout and key order are checked along
// with its values.
TEST_F(ConfigFile, ExampleHasItsKeyOrderAndLoadsOnceAMemberIsSet) {
  std::string text = kavzeledge::example_config(dir_);
  EXPECT_NE(text.back(), '\n');
  // The order check relies on Json keeping the keys as they stand in the text. The expected order
  // is not alphabetical, so a map that sorts its keys would fail.
  Json parsed = zeledge::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_v", "member_id", "data_dir", "foundry_mcp_url",
                                            "foundry_search_surface", "register_kav_mcp_url", "booth_surface_url",
                                            "zoderid_web_url", "chamber_read_url", "vortan_url", "haldek_url",
                                            "poll_seconds", "jitter_seconds", "studio_port"}));
  // One-space indentation, one member per line.
  EXPECT_EQ(text.rfind("{\n \"schema_v\": \"kavzeledge-config.v1\",\n \"member_id\": ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(",\n \"studio_port\": 8378\n}")) << text;
  EXPECT_EQ(parsed["member_id"], "your-chamber-member-id");
  std::string site = parsed["zoderid_web_url"].get<std::string>();
  EXPECT_EQ(site.rfind("https://", 0), 0u);
  // "/my-zoderid/" is 12 characters long, and the comparison covers exactly the end of the
  // address.
  EXPECT_EQ(site.substr(site.size() - 12), "/my-zoderid/");

  // The example as written loads unchanged.
  Config c = kavzeledge::load_config(write(text));
  EXPECT_EQ(c.member_id, "your-chamber-member-id");
  EXPECT_EQ(c.data_dir, dir_);
  EXPECT_EQ(c.zoderid_web_url, site);
  EXPECT_EQ(c.poll_seconds, 60);
  EXPECT_EQ(c.studio_port, 8378);

  // The desktop's first file: another member and no standing page.
  parsed["member_id"] = "local-unenrolled";
  parsed["zoderid_web_url"] = "";
  // Written again with two spaces and a final newline, the same content must load as well: the
  // layout of the example is not part of what the loader requires.
  zeledge::DumpOptions two;
  two.indent = 2;
  Config desktop = kavzeledge::load_config(write(zeledge::dumps(parsed, two) + "\n"));
  EXPECT_EQ(desktop.member_id, "local-unenrolled");
  EXPECT_EQ(desktop.zoderid_web_url, "");
}

// The directory name holds quotes, a backslash and a non-ASCII letter. Pasted into the text
// unescaped, the quotes would end the JSON string early, so the round trip proves that
// example_config escapes its argument. The directory itself is not created, and loading does not
// need it.
TEST_F(ConfigFile, ExampleKeepsAnUnusualDataDirectoryExactly) {
  std::string odd = dir_ + "/Datoteke \"ž\" \\ edge";
  Config c = kavzeledge::load_config(write(kavzeledge::example_config(odd, "https://site.test/")));
  EXPECT_EQ(c.data_dir, odd);
  // The page path is appended to the given site address, whose own trailing slash is not doubled.
  EXPECT_EQ(c.zoderid_web_url, "https://site.test/my-zoderid/");
}

}  // namespace
