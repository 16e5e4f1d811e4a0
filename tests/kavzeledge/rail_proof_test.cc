// The inclusion check against vectors computed by an independent Python
// script, and each of its refusals.
#include "kavzeledge/rail_proof.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/hackathon_db.h"

namespace {

using zeledge::Json;

// Runs the script as a child process, takes its first output line within 20 seconds as the JSON
// document, then waits for exit code 0. The exit check only records a failure, so parsing still
// runs on whatever was read.
Json vectors() {
  platform::ChildProcess py({"python3", std::string(ZELEDGE_SOURCE_DIR) + "/tests/kavzeledge/rail_proof_vectors.py"});
  std::string line;
  py.read_line(line, std::chrono::seconds(20));
  EXPECT_EQ(py.wait().code, 0);
  return Json::parse(line);
}

// Each instance draws its own random seed but uses the same key id "w1". Two instances therefore
// differ in key and not in name, which the unpinned witness case depends on.
struct Witness {
  std::string seed = platform::random_bytes(32);
  kavzeledge::WitnessRegistry registry() const { return {{"w1", platform::Ed25519::public_key(seed)}}; }
  // The signature covers only the commitment and the position, in compact sorted form. The
  // witnesses list lies outside the signed bytes, so a test can empty it without touching what was
  // signed.
  Json bundle(const std::string& root, std::int64_t position) const {
    Json signed_part = {{"commitment", root}, {"position", position}};
    std::string sig = platform::to_hex(platform::Ed25519::sign(seed, zeledge::compact_sorted(signed_part)));
    return {{"commitment", root}, {"position", position}, {"witnesses", {{{"key_id", "w1"}, {"signature", sig}}}}};
  }
};

// Turns an outcome into text that can be compared. Returning "included" means nothing was thrown;
// an exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const kavzeledge::RailProofError& e) {
    return e.what();
  }
  return "included";
}

TEST(RailProof, FirstProofCheck) {
  // 1,800,000,000 is exactly 500,000 hours of 3600 seconds, so the remainder is 0 and hour is that
  // same number.
  double hour = 1'800'000'000.0 - std::fmod(1'800'000'000.0, 3600.0);
  EXPECT_EQ(kavzeledge::first_proof_check(hour + 10), hour + 3600 + 90);
  // A time exactly on the hour belongs to the hour it begins, so the check falls 90 seconds after
  // the next boundary. Half a second earlier, the next boundary is hour itself.
  EXPECT_EQ(kavzeledge::first_proof_check(hour), hour + 3600 + 90);
  EXPECT_EQ(kavzeledge::first_proof_check(hour - 0.5), hour + 90);
}

TEST(RailProof, PythonVectorsVerify) {
  Json v = vectors();
  Witness w;
  auto verifiers = kavzeledge::standin_verifiers();
  ASSERT_TRUE(kavzeledge::available(verifiers));
  for (const auto& c : v["cases"]) {
    // The bundle is signed here and not taken from the script, because the witness seed changes on
    // every run. Position 9120 has to equal the height in the receipts.
    EXPECT_EQ(refusal([&] {
                kavzeledge::verify_inclusion(c["request"], c["receipt"], w.bundle(v["root"], 9120), w.registry(),
                                             verifiers);
              }),
              "included")
        << c["request"]["request_id"];
  }
}

TEST(RailProof, OneSiblingOnEachSide) {
  Json v = vectors();
  Witness w;
  auto verifiers = kavzeledge::standin_verifiers();
  std::string root = v["two_leaf_root"];
  Json r0 = v["cases"][0]["request"];
  Json r1 = v["cases"][1]["request"];
  // The index goes in twice, at the top and inside the proof, because verification refuses
  // receipts where the two differ. Height 5 pairs with the position 5 given to the bundles below.
  auto receipt = [&](const Json& r, const std::string& leaf, int index, const Json& path) {
    return Json{{"status", "anchored"},
                {"request_id", r["request_id"]},
                {"leaf", leaf},
                {"leaf_index", index},
                {"root", root},
                {"anchored_at_height", 5},
                {"proof", {{"leaf_count", 2}, {"leaf_index", index}, {"audit_path", path}}}};
  };
  // Leaf 0 has its sibling on the right, leaf 1 on the left.
  Json right = receipt(r0, v["leaf0"], 0, Json::array({Json::array({v["leaf1"], true})}));
  Json left = receipt(r1, v["leaf1"], 1, Json::array({Json::array({v["leaf0"], false})}));
  EXPECT_EQ(refusal([&] { kavzeledge::verify_inclusion(r0, right, w.bundle(root, 5), w.registry(), verifiers); }),
            "included");
  EXPECT_EQ(refusal([&] { kavzeledge::verify_inclusion(r1, left, w.bundle(root, 5), w.registry(), verifiers); }),
            "included");
  Json flipped = left;
  // With the flag true, leaf 0 is taken as the right-hand sibling, so the pair is hashed in the
  // wrong order and leads to another root.
  flipped["proof"]["audit_path"][0][1] = true;
  EXPECT_EQ(refusal([&] { kavzeledge::verify_inclusion(r1, flipped, w.bundle(root, 5), w.registry(), verifiers); }),
            "Merkle inclusion failed");
}

TEST(RailProof, Refusals) {
  Json v = vectors();
  Witness w;
  Witness stranger;
  auto verifiers = kavzeledge::standin_verifiers();
  const Json& c = v["cases"][2];
  std::string root = v["root"];
  // The change receives mutable copies of three valid inputs, and text is the exact refusal
  // expected, so a case also fails if a different check refuses it.
  struct Case {
    std::string name;
    std::function<void(Json& request, Json& receipt, Json& bundle)> change;
    std::string text;
  };
  std::vector<Case> cases = {
      {"other request", [](Json& q, Json&, Json&) { q["edge_seal"] = std::string(64, 'f'); },
       "request/leaf binding failed"},
      {"other request id", [](Json&, Json& r, Json&) { r["request_id"] = "fx.other"; }, "request/leaf binding failed"},
      {"leaf mismatch", [](Json&, Json& r, Json&) { r["leaf"] = std::string(64, '0'); }, "request/leaf binding failed"},
      {"no leaves", [](Json&, Json& r, Json&) { r["proof"]["leaf_count"] = 0; }, "invalid leaf position"},
      {"index beyond",
       [](Json&, Json& r, Json&) {
         // Both copies of the index move together, so they still agree and the refusal has to come
         // from the range.
         r["proof"]["leaf_index"] = 5;
         r["leaf_index"] = 5;
       },
       "invalid leaf position"},
      {"indexes differ", [](Json&, Json& r, Json&) { r["leaf_index"] = 1; }, "invalid leaf position"},
      {"wrong root",
       [&](Json&, Json& r, Json& b) {
         // Receipt and bundle get the same new root, so they still match each other. The old
         // signature no longer covers that root, yet the Merkle refusal is expected, so inclusion
         // must be checked before the witness signatures.
         r["root"] = std::string(64, 'a');
         b["commitment"] = r["root"];
       },
       "Merkle inclusion failed"},
      {"short path", [](Json&, Json& r, Json&) { r["proof"]["audit_path"].erase(0); }, "Merkle inclusion failed"},
      {"position is not the height", [&](Json&, Json&, Json& b) { b = w.bundle(root, 9121); },
       "warehouse binding failed"},
      {"bundle of another root", [&](Json&, Json&, Json& b) { b = w.bundle(std::string(64, 'b'), 9120); },
       "warehouse binding failed"},
      {"unpinned witness", [&](Json&, Json&, Json& b) { b = stranger.bundle(root, 9120); },
       "warehouse witness signatures failed"},
      {"no witnesses", [&](Json&, Json&, Json& b) { b["witnesses"] = Json::array(); },
       "warehouse witness signatures failed"},
  };
  for (const auto& k : cases) {
    // Fresh copies for every case keep one change from leaking into the next.
    Json q = c["request"];
    Json r = c["receipt"];
    Json b = w.bundle(root, 9120);
    k.change(q, r, b);
    EXPECT_EQ(refusal([&] { kavzeledge::verify_inclusion(q, r, b, w.registry(), verifiers); }), k.text) << k.name;
  }
  // Without the rail's verifiers nothing is verified.
  kavzeledge::RailVerifiers none;
  EXPECT_FALSE(kavzeledge::available(none));
  kavzeledge::RailVerifiers half = verifiers;
  // One missing function is enough to make the whole set unavailable.
  half.bundle_valid = nullptr;
  EXPECT_FALSE(kavzeledge::available(half));
  // These inputs are a case that verifies above, so the refusal can come only from the absent
  // verifiers.
  EXPECT_EQ(refusal([&] {
              kavzeledge::verify_inclusion(c["request"], c["receipt"], w.bundle(root, 9120), w.registry(), none);
            }),
            kavzeledge::VERIFIERS_MISSING);
}

TEST(RailProof, RegistryFile) {
  testsupport::TempDir dir;
  Witness w;
  platform::write_atomic(dir.file("reg.json"),
                         "{\"w1\":\"" + platform::to_hex(platform::Ed25519::public_key(w.seed)) + "\"}");
  // The file holds the key as hex, while the registry built by the witness holds raw bytes, so
  // equality also proves the decoding.
  EXPECT_EQ(kavzeledge::load_registry(dir.file("reg.json")), w.registry());
  // Valid hex, but it decodes to 2 bytes where an Ed25519 public key has 32.
  platform::write_atomic(dir.file("bad.json"), "{\"w1\":\"abcd\"}");
  EXPECT_THROW(kavzeledge::load_registry(dir.file("bad.json")), kavzeledge::RailProofError);
}

}  // namespace
