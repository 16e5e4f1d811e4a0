/*
 * Exercises loading, writing and checking of the edge worker's configuration. The load tests work
 * in a fresh temporary directory, where a first load has to create the file and a later one has to
 * read it back, with and without injected write faults. The validation test touches no disk: it
 * starts from the defaults, changes or removes one member per case, and compares either the
 * filled-in result or the exact error text.
 */
#include "kavzeledge/edge_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;
using zeledge::Json;

// A configuration with a known member and one configured counterparty.
Json test_config(std::initializer_list<std::pair<const char*, Json>> overrides = {}) {
  Json c = default_edge_config();
  c["member_id"] = "urn:zeledge:member:acme";
  c["counterparties"] = Json::array({"urn:zeledge:member:beta"});
  // Overrides are applied last, so they win over the two values set above. They can set a member
  // but not remove one; a case that needs an absent member erases it from the result.
  for (const auto& [k, v] : overrides) {
    c[k] = v;
  }
  return c;
}

TEST(EdgeWorkerConfig, FirstStartWritesDefaultsAndKeepsThem) {
  TempDir dir;
  // Neither "nested" nor "edge" exists yet, so the load must create both levels.
  const std::string sub = dir.file("nested/edge");
  Json first = load_edge_config(sub);
  const std::string member = first["member_id"].get<std::string>();
  ASSERT_EQ(member.size(), std::string("urn:zeledge:member:local-").size() + 16);
  EXPECT_EQ(member.rfind("urn:zeledge:member:local-", 0), 0u);
  // The prefix is 25 characters long, so substr(25) leaves the 16 hex digits of the generated
  // part.
  EXPECT_TRUE(platform::is_lower_hex(member.substr(25), 16));
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) {
    keys.push_back(k);
  }
  // The comparison depends on order: the members must come out in this order, not sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "member_id", "counterparties", "system", "simulation",
                                            "simulation_interval_seconds", "simulation_daily_limit", "max_records",
                                            "max_data_bytes", "generic"}));
  const std::string text = platform::read_file(sub + "/" + EDGE_CONFIG_FILE);
  EXPECT_EQ(text, edge_config_text(first));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(platform::file_mode(sub + "/" + EDGE_CONFIG_FILE), 0600u);
  EXPECT_EQ(platform::file_mode(sub), 0700u);
  // A generated id differs from one start to the next unless it is read back, so equality shows
  // that the second load used the file.
  EXPECT_EQ(load_edge_config(sub)["member_id"], member);
  // Only the configuration file is left: the temporary sibling is gone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sub)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{EDGE_CONFIG_FILE});
}

// A first start whose write fails leaves no configuration file behind, so
// the next start writes a complete one instead of tripping over a torn one.
TEST(EdgeWorkerConfig, FailedFirstWriteLeavesNoFile) {
  TempDir dir;
  platform::FaultScope faults(dir.path());
  for (platform::FaultOp op : {platform::FaultOp::write, platform::FaultOp::sync}) {
    faults.inject({op, 1, true, 5});
    EXPECT_ANY_THROW(load_edge_config(dir.path()));
    faults.clear();
    // The next round depends on this too: with a file in place the load would read it and the
    // injected fault would have no first write to hit.
    EXPECT_FALSE(platform::file_exists(dir.file(EDGE_CONFIG_FILE)));
  }
  // A temporary sibling left by a killed first start is never read.
  platform::write_atomic(dir.file(std::string(EDGE_CONFIG_FILE) + ".init-abc"), "{\"sch");
  EXPECT_EQ(load_edge_config(dir.path())["schema"], EDGE_SCHEMA);
}

TEST(EdgeWorkerConfig, ValidationMessages) {
  struct Case {
    std::string name;
    Json config;
    std::string message;
  };
  Json no_limit = test_config();
  no_limit.erase("simulation_daily_limit");
  Json no_simulation = test_config();
  no_simulation.erase("simulation");
  // The booleans and the text "864" check that values are not converted: true does not pass as 1,
  // nor a numeric string as a number.
  const std::vector<Case> cases = {
      {"schema", test_config({{"schema", "x"}}), MSG_UNSUPPORTED_CONFIG},
      {"not an object", Json::array(), MSG_UNSUPPORTED_CONFIG},
      {"simulation missing", no_simulation, MSG_SIMULATION_EXPLICIT},
      {"simulation 1", test_config({{"simulation", 1}}), MSG_SIMULATION_EXPLICIT},
      {"records 0", test_config({{"max_records", 0}}), MSG_CAPACITY_INTERVAL},
      {"records negative", test_config({{"max_records", -3}}), MSG_CAPACITY_INTERVAL},
      {"records true", test_config({{"max_records", true}}), MSG_CAPACITY_INTERVAL},
      {"interval text", test_config({{"simulation_interval_seconds", "864"}}), MSG_CAPACITY_INTERVAL},
      {"limit 0", test_config({{"simulation_daily_limit", 0}}), MSG_DAILY_LIMIT},
      {"limit false", test_config({{"simulation_daily_limit", false}}), MSG_DAILY_LIMIT},
      {"limit 100", test_config({{"simulation_daily_limit", 100}}), ""},
      {"limit absent", no_limit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty message marks an accepted case. Both such cases expect 100, one because it was
    // given and one because validation fills in the absent limit.
    if (c.message.empty()) {
      EXPECT_EQ(validate_edge_config(c.config)["simulation_daily_limit"], 100);
      continue;
    }
    try {
      validate_edge_config(c.config);
      // Reached when validation returns normally. An exception of another type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const zeledge::InvalidValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kavzeledge
