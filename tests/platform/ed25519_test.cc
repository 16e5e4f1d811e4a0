// The Ed25519 wrapper against the published Wycheproof vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/crypto.h"

namespace {

using nlohmann::json;

// A failed expectation does not stop the function: with a missing file the name is reported first,
// and then parsing the empty text throws and ends the test.
json load(const std::string& name) {
  std::ifstream in(std::string(ZELEDGE_SHARED_DIR) + "/vectors/ed25519/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// The public key of a group: the current file keeps it under publicKey, the
// legacy file under key.
std::string group_public_key(const json& group) {
  if (group.contains("publicKey")) {
    return group["publicKey"]["pk"].get<std::string>();
  }
  return group["key"]["pk"].get<std::string>();
}

struct VectorFile {
  const char* name;
};

// Runs the same checks once for each vector file; the parameter is the file's name.
class Ed25519Vectors : public ::testing::TestWithParam<VectorFile> {};

// "valid" must verify and "invalid" must not. "acceptable" (none in these
// files) would mean either outcome is allowed; such cases are counted, not
// judged, so a future file that adds them still passes on its other cases.
TEST_P(Ed25519Vectors, EveryVerifyOutcomeMatchesTheResult) {
  json file = load(GetParam().name);
  int seen = 0, acceptable = 0;
  for (const auto& group : file["testGroups"]) {
    std::string pk = platform::from_hex(group_public_key(group));
    for (const auto& t : group["tests"]) {
      ++seen;
      std::string msg = platform::from_hex(t["msg"].get<std::string>());
      std::string sig = platform::from_hex(t["sig"].get<std::string>());
      // Verification runs before the result is looked at, so even an acceptable case must get
      // through the call without an exception.
      bool ok = platform::Ed25519::verify(pk, msg, sig);
      std::string result = t["result"].get<std::string>();
      if (result == "acceptable") {
        ++acceptable;
        continue;
      }
      // An unknown word would otherwise be treated as "invalid" by the comparison below.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      EXPECT_EQ(ok, result == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
    }
  }
  // Compared with the count the file itself states, so a loop that missed a group or a case could
  // not pass unnoticed.
  EXPECT_EQ(seen, file["numberOfTests"].get<int>());
  EXPECT_EQ(acceptable, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Ed25519Vectors,
                         ::testing::Values(VectorFile{"wycheproof_ed25519_test.json"},
                                           VectorFile{"wycheproof_eddsa_test_legacy.json"}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // names with their dots cannot be used directly.
                           return std::string(info.param.name).find("legacy") != std::string::npos ? "legacy"
                                                                                                   : "current";
                         });

// Uses the legacy file because its groups also list the secret seed. Ed25519 signing is
// deterministic, so a seed and a message give one exact signature that can be compared byte for
// byte.
TEST(Ed25519, LegacySeedsDeriveTheListedKeysAndSignatures) {
  json file = load("wycheproof_eddsa_test_legacy.json");
  int signed_cases = 0;
  for (const auto& group : file["testGroups"]) {
    std::string seed = platform::from_hex(group["key"]["sk"].get<std::string>());
    EXPECT_EQ(platform::to_hex(platform::Ed25519::public_key(seed)), group["key"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      // An invalid case lists a signature that signing should not produce, so there is nothing to
      // compare it with.
      if (t["result"] != "valid") {
        continue;
      }
      ++signed_cases;
      std::string msg = platform::from_hex(t["msg"].get<std::string>());
      EXPECT_EQ(platform::to_hex(platform::Ed25519::sign(seed, msg)), t["sig"].get<std::string>())
          << "tcId " << t["tcId"];
    }
  }
  // A fixed total keeps the test from passing when few or no cases were signed.
  EXPECT_EQ(signed_cases, 84);
}

TEST(Ed25519, WrongSizesAreRefusedNotCrashed) {
  std::string seed(32, '\x07');
  std::string pk = platform::Ed25519::public_key(seed);
  std::string sig = platform::Ed25519::sign(seed, "m");
  // Shows that the untouched triple verifies, so each refusal below is due to its one change.
  ASSERT_TRUE(platform::Ed25519::verify(pk, "m", sig));
  EXPECT_FALSE(platform::Ed25519::verify(pk.substr(1), "m", sig));
  EXPECT_FALSE(platform::Ed25519::verify(pk, "m", sig.substr(1)));
  EXPECT_FALSE(platform::Ed25519::verify(pk, "m", sig + "x"));
  EXPECT_FALSE(platform::Ed25519::verify(pk, "n", sig));
  // A wrong size makes verify return false, but signing and key derivation throw. The sizes tried,
  // 31 and 33, lie on either side of the required 32.
  EXPECT_THROW(platform::Ed25519::sign(std::string(31, 'a'), "m"), std::invalid_argument);
  EXPECT_THROW(platform::Ed25519::public_key(std::string(33, 'a')), std::invalid_argument);
}

}  // namespace
