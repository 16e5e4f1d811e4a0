// The dispute desk: its pure checks against digests computed by Python and
// openssl, and the desk end to end with two real hackathon clients, a
// coordinator that witnessed their deal (fake gate and door), and a fake
// Vudarir that checks every request's signature with openssl.
#include "kavzeledge/dispute_desk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/python_service.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/witnessed_deal.h"
#include "zeledge/canonical.h"

namespace {

using kavzeledge::DisputeDesk;
using kavzeledge::HackathonClient;
using kavzeledge::HackathonError;
using testsupport::TempDir;
using zeledge::Json;
namespace codes = kavzeledge::desk_codes;

// The code of the HackathonError that call throws, or "" when none.
template <typename F>
std::string code_of(F&& call) {
  // Only HackathonError is turned into a code. Any other exception passes through and fails the
  // test, and a call that throws nothing gives "", which matches none of the codes the tests
  // expect.
  try {
    call();
  } catch (const HackathonError& e) {
    return e.code();
  }
  return "";
}

// Equal as JSON values, whatever the order of their members.
bool same(const Json& a, const Json& b) {
  // Sorting evens out the order of members only. The elements of arrays keep their places, so
  // documents or signatures in another order still count as different.
  return zeledge::compact_sorted(a) == zeledge::compact_sorted(b);
}

// Its result is compared directly with the digest printed by openssl, so the digits have to be
// lower case.
std::string hex(std::string_view bytes) {
  return platform::to_hex(bytes);
}

// Evidence of a deal between two members, built here the way the
// coordinator builds it.
struct EvidenceFixture {
  // Seeds are drawn anew for every fixture, so keys and signatures differ from run to run and no
  // expected value may be written down as a constant; the tests derive them from the fixture.
  std::string seed_a = platform::random_bytes(32);
  std::string seed_b = platform::random_bytes(32);
  std::string member_a = "urn:zeledge:member:alpha";
  std::string member_b = "urn:zeledge:member:beta";
  Json evidence;

  // Builds from the inside out, since every layer covers the one before: the proposal, two
  // signatures over it, the envelope holding both, and last the seal, a hash of the complete
  // envelope. Changing an inner layer without redoing the outer ones is what the rows of the next
  // test do.
  EvidenceFixture() {
    Json proposal = {{"schema", "KAV_HACKATHON_DEAL_V1"},
                     {"deal_id", "deal-0123456789abcdef0123456789abcdef"},
                     {"parties", {member_a, member_b}},
                     {"terms", {{"description", "200 cups"}, {"amount", "12.50"}, {"currency", "EUR"}}}};
    Json signatures = Json::array();
    // Signs in the order of the parties, alpha and then beta. That order becomes part of the
    // envelope's bytes and so of its seal.
    for (const auto& [seed, member] : {std::pair{seed_a, member_a}, std::pair{seed_b, member_b}}) {
      // The signed bytes are the domain text followed by the canonical proposal, so a signature
      // made under another domain does not fit here. The canonical form makes the bytes
      // independent of the order in which members were inserted.
      std::string message = std::string(kavzeledge::SIGNING_DOMAIN) + zeledge::compact_sorted(proposal);
      signatures.push_back({{"member_id", member},
                            {"public_key", hex(platform::Ed25519::public_key(seed))},
                            {"signature", hex(platform::Ed25519::sign(seed, message))}});
    }
    Json envelope = {{"proposal", proposal}, {"signatures", signatures}};
    // The receipt is empty and the bundle holds just a position. That is enough for
    // check_deal_evidence, which hands the position on in its summary; proofs on the rail are
    // exercised by the end-to-end tests with a witnessed deal.
    evidence = {{"schema", "KAV_HACKATHON_DEAL_EVIDENCE_V1"},
                {"envelope", envelope},
                {"request", {{"edge_seal", platform::sha256_hex(zeledge::compact_sorted(envelope))}}},
                {"receipt", Json::object()},
                {"bundle", {{"position", 12}}}};
  }
};

// Starts with evidence that passes, checked as alpha with alpha's own key, then breaks one thing
// per row and asks for the code.
TEST(DisputeDeskChecks, DealEvidence) {
  EvidenceFixture f;
  Json summary = kavzeledge::check_deal_evidence(f.evidence, f.member_a, hex(platform::Ed25519::public_key(f.seed_a)));
  EXPECT_EQ(summary.at("parties"), Json({f.member_a, f.member_b}));
  EXPECT_EQ(summary.at("position"), 12);
  EXPECT_EQ(summary.at("deal_id"), "deal-0123456789abcdef0123456789abcdef");
  // The commitment in the summary is the seal carried by the request, which the check has compared
  // with a hash of the envelope.
  EXPECT_EQ(summary.at("commitment"), f.evidence["request"]["edge_seal"]);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // The member on whose behalf the evidence is checked. Without a value no membership is asked
    // for, so only the row with gamma can fail for that reason.
    std::optional<std::string> member;
    const char* code;
  };
  // The expected codes also fix the order of the checks. A changed description breaks the
  // signatures and the seal alike, yet the signature code is expected, so signatures come first.
  // Swapping the two signatures leaves both valid and changes only the envelope's bytes, which
  // isolates the commitment check. The 128 letters g have the length of a 64-byte signature in hex
  // but are not hex digits. Copying the first signature over the second keeps the count at two, so
  // counting alone would not find the missing party.
  const std::vector<Case> cases = {
      {"a changed description", [](Json& e) { e["envelope"]["proposal"]["terms"]["description"] = "201 cups"; },
       std::nullopt, codes::DEAL_SIGNATURE_INVALID},
      {"reordered signatures",
       [](Json& e) {
         // Has to be a reference: a plain auto would copy the array and the swap would not reach
         // the evidence.
         auto& s = e["envelope"]["signatures"];
         std::swap(s[0], s[1]);
       },
       std::nullopt, codes::DEAL_COMMITMENT_MISMATCH},
      {"a checker who is no party", [](Json&) {}, std::string("urn:zeledge:member:gamma"),
       codes::NOT_A_PARTY_TO_THIS_DEAL},
      {"bad hex", [](Json& e) { e["envelope"]["signatures"][0]["signature"] = std::string(128, 'g'); }, std::nullopt,
       codes::DEAL_EVIDENCE_MALFORMED},
      {"a number for a key", [](Json& e) { e["envelope"]["signatures"][1]["public_key"] = 7; }, std::nullopt,
       codes::DEAL_EVIDENCE_MALFORMED},
      {"no request", [](Json& e) { e.erase("request"); }, std::nullopt, codes::DEAL_EVIDENCE_MALFORMED},
      {"another evidence schema", [](Json& e) { e["schema"] = "V2"; }, std::nullopt, codes::DEAL_EVIDENCE_SCHEMA},
      {"another deal schema", [](Json& e) { e["envelope"]["proposal"]["schema"] = "V2"; }, std::nullopt,
       codes::DEAL_EVIDENCE_SCHEMA},
      {"one signature", [](Json& e) { e["envelope"]["signatures"].erase(1); }, std::nullopt, codes::DEAL_NOT_BILATERAL},
      {"a party signing twice", [](Json& e) { e["envelope"]["signatures"][1] = e["envelope"]["signatures"][0]; },
       std::nullopt, codes::DEAL_NOT_BILATERAL},
  };
  for (const auto& c : cases) {
    // The fixture stays as built, so a row starts from evidence that passes.
    Json e = f.evidence;
    c.change(e);
    EXPECT_EQ(code_of([&] { kavzeledge::check_deal_evidence(e, c.member); }), c.code) << c.what;
  }
}

// Reviewer keys and a resolution of case "C1" they can sign.
struct DecisionFixture {
  // All three are pinned later, but only r1 and r2 sign the good decision. The third key lets a
  // row sign with a pinned key under the wrong id.
  std::string r1 = platform::random_bytes(32), r2 = platform::random_bytes(32), r3 = platform::random_bytes(32);
  // The first six fields are the ones the signed digest leaves out; outcome, note and reason_codes
  // are covered by it. The note has a letter outside ASCII, so a digest over escaped text would
  // not match. There are two REVIEW codes among the reasons, which shows that the first one is
  // taken as the review.
  Json body = {{"source_event_ref", "zel-chamber:case:C1"},
               {"governance_input_view_ref", "view:1"},
               {"policy_snapshot_ref", "policy:1"},
               {"evaluator_id", "panel"},
               {"evaluator_version", "3"},
               {"supersedes_decision_ref", nullptr},
               {"outcome", "UPHELD"},
               {"note", "Lieferung unvollständig"},
               {"reason_codes", {"X:1", "REVIEW:UPHELD", "RATIONALE:late delivery", "REVIEW:second"}}};

  // Maps a key id to the raw public key bytes, not to hex. The configuration file used further
  // down holds the same keys in hex.
  std::map<std::string, std::string> pinned() const {
    return {{"r1", platform::Ed25519::public_key(r1)},
            {"r2", platform::Ed25519::public_key(r2)},
            {"r3", platform::Ed25519::public_key(r3)}};
  }
  // Takes the id and the seed separately, so a row can claim one signer and sign with the key of
  // another.
  Json proof(const std::string& kid, const std::string& seed) const {
    // The digest is computed from body at the moment of the call. A test that changes the body has
    // to do so before it asks for proofs.
    return {{"signer_kid", kid}, {"signature", hex(platform::Ed25519::sign(seed, kavzeledge::decision_content(body)))}};
  }
};

// Computes the expected digest along a path that shares no code with the desk: Python builds the
// bytes and openssl hashes them. Only their agreement with decision_content is asked for.
TEST(DisputeDeskChecks, DecisionContentIsSha3OfTheCanonicalBytesWithoutTheEvaluationFields) {
  DecisionFixture f;
  TempDir dir;
  // RFC 8785 bytes from Python (ASCII keys, integers and texts only: sorted,
  // compact, UTF-8 unescaped), hashed by openssl.
  std::string script =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "for k in ['source_event_ref','governance_input_view_ref','policy_snapshot_ref','evaluator_id',"
      "'evaluator_version','supersedes_decision_ref']: d.pop(k,None)\n"
      "sys.stdout.buffer.write(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode())\n";
  platform::write_atomic(dir.file("canon.py"), script);
  // The body arrives on standard input with the evaluation fields still in it; the script removes
  // them before it sorts and writes.
  auto canon = testsupport::run("python3 " + dir.file("canon.py"), f.body.dump());
  // Stops the test here when Python fails, as openssl would otherwise hash empty or partial output
  // and report a misleading mismatch.
  ASSERT_EQ(canon.status, 0) << canon.err;
  platform::write_atomic(dir.file("content.bin"), canon.out);
  auto digest = testsupport::run("openssl dgst -sha3-256 -r " + dir.file("content.bin"), "");
  ASSERT_EQ(digest.status, 0) << digest.err;
  // With -r openssl prints the digest first and the file name after it. SHA3-256 gives 32 bytes,
  // hence the 64 hex characters taken from the front.
  EXPECT_EQ(hex(kavzeledge::decision_content(f.body)), digest.out.substr(0, 64));

  Json unencodable = f.body;
  // A number with a fraction is refused with a code. Hashing some rendering of it could give
  // signers and checkers different bytes.
  unencodable["weight"] = 0.5;
  EXPECT_EQ(code_of([&] { kavzeledge::decision_content(unencodable); }), codes::DECISION_CONTENT_UNENCODABLE);
}

// Covers who counts towards the threshold k. A signature counts when its id is pinned, it verifies
// under the key pinned for that id, and that key has not been counted before.
TEST(DisputeDeskChecks, DecisionSignatures) {
  DecisionFixture f;
  auto pinned = f.pinned();
  // The proofs are listed as r2, r1 while the signers come back as r1, r2, so the result does not
  // depend on the order in which signatures were gathered.
  Json good = {{"body", f.body}, {"cosign_proofs", {f.proof("r2", f.r2), f.proof("r1", f.r1)}}};
  Json check = kavzeledge::check_decision(good, "C1", pinned, 2);
  EXPECT_EQ(check.at("signers"), Json({"r1", "r2"}));
  EXPECT_EQ(check.at("review"), "UPHELD");
  EXPECT_EQ(check.at("rationale"), "late delivery");
  // The root is the digest that was signed, in hex. The end-to-end test places the same value on
  // the rail as the seal of a checkpoint.
  EXPECT_EQ(check.at("root"), hex(kavzeledge::decision_content(f.body)));
  EXPECT_EQ(check.at("k"), 2);

  // One key pinned under two ids is one reviewer.
  auto shared_key = pinned;
  // Adds a second id for the key of r1. Both proofs made with it verify, so counting ids would
  // reach 2 where only one key has signed.
  shared_key["r1-again"] = shared_key["r1"];
  struct Case {
    const char* what;
    Json bundle;
    // The keys pinned for this row; one row narrows them to two and another adds the doubled key.
    std::map<std::string, std::string> reviewers;
    int k;
    std::string case_id;
    const char* code;
  };
  Json body_only = {{"body", f.body}};
  // Most rows fall short of k by a different road and share one code. The id r9 is unknown
  // although its signature comes from a pinned key, and the proof for r2 is signed with the seed
  // of r3, so it fails under the key pinned for r2. A k of 0 is refused even with two good
  // signatures, since a threshold that nobody has to meet proves nothing. The last row is a sound
  // decision for C1 asked for as C2.
  const std::vector<Case> cases = {
      {"three signatures of one reviewer",
       {{"body", f.body}, {"cosign_proofs", {f.proof("r1", f.r1), f.proof("r1", f.r1), f.proof("r1", f.r1)}}},
       pinned,
       2,
       "C1",
       codes::DECISION_SIGNATURES_SHORT},
      {"two key ids with one key",
       {{"body", f.body}, {"cosign_proofs", {f.proof("r1", f.r1), f.proof("r1-again", f.r1)}}},
       shared_key,
       2,
       "C1",
       codes::DECISION_SIGNATURES_SHORT},
      {"k above the pinned reviewers",
       good,
       {{"r1", pinned["r1"]}, {"r2", pinned["r2"]}},
       3,
       "C1",
       codes::DECISION_SIGNATURES_SHORT},
      {"k of zero", good, pinned, 0, "C1", codes::DECISION_SIGNATURES_SHORT},
      {"an unpinned signer",
       {{"body", f.body}, {"cosign_proofs", {f.proof("r1", f.r1), f.proof("r9", f.r2)}}},
       pinned,
       2,
       "C1",
       codes::DECISION_SIGNATURES_SHORT},
      {"a signature by another key",
       {{"body", f.body}, {"cosign_proofs", {f.proof("r1", f.r1), f.proof("r2", f.r3)}}},
       pinned,
       2,
       "C1",
       codes::DECISION_SIGNATURES_SHORT},
      {"no proofs", body_only, pinned, 1, "C1", codes::DECISION_SIGNATURES_SHORT},
      {"another case", good, pinned, 2, "C2", codes::DECISION_FOR_ANOTHER_CASE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of([&] { kavzeledge::check_decision(c.bundle, c.case_id, c.reviewers, c.k); }), c.code) << c.what;
  }
}

TEST(DisputeDeskChecks, PlainIdsAndTheSignedMessage) {
  // Ids end up in names of files kept in custody and in request paths, so the accepted set is
  // narrow: letters, digits, dot, underscore and hyphen appear here.
  for (const char* id : {"case-1", "a.b_c-D9", "x"}) {
    EXPECT_TRUE(kavzeledge::is_plain_id(id)) << id;
  }
  // Refused are the empty id, a leading dot, separators, white space, percent signs, bytes outside
  // ASCII and a length of 129. A percent sign is refused as it stands: "a%2Fb" would turn into a
  // path with a slash once decoded.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", ".hidden", "a b", "a%2Fb",
                                                        "caf\xc3\xa9", std::string(129, 'a')}) {
    EXPECT_FALSE(kavzeledge::is_plain_id(id)) << id;
  }
  // Method, path, timestamp and a SHA-256 of the body in hex follow the first line, joined by
  // newlines with none at the end. A request without a body still carries the digest line. Signer
  // and receiver must build the same bytes, so one extra newline would break every signature.
  std::string message = kavzeledge::edge_signature_message("GET", "/v1/disputes/inbox", "1800000000", "");
  EXPECT_EQ(message,
            "BFJ:VYCAYQH:QVMM:Q2\nGET\n/v1/disputes/inbox\n1800000000\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct FakeVudarir {
  // Must be declared before service, whose arguments use its path. Members are destroyed in
  // reverse, so the service goes away before the folder it works in.
  TempDir work{"vudarir"};
  testsupport::PythonService service{"fake_vudarir.py", {"--workdir", work.path()}};
  Json log() const { return service.log(); }
  // Replaces the answers under the top-level keys given and leaves the others alone. The
  // end-to-end test relies on that when it sets only "resolutions" and still needs the cases and
  // rails set earlier.
  void set(const Json& answers) const { service.control("/control/set", answers); }
  // Makes the service answer with exactly this status and body, so that answers no working service
  // would give can be tried.
  void fail(int status, const std::string& body) const {
    service.control("/control/fail", {{"status", status}, {"body", body}});
  }
};

// Has to run before DisputeDesk::from_client, which reads the file to decide whether there is a
// desk at all.
void write_chamber_config(const HackathonClient& client, const Json& config) {
  platform::write_atomic(client.directory() + "/" + kavzeledge::CHAMBER_CONFIG_FILE, config.dump());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code given, a directory that does not exist yields an empty range and no
  // exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    names.push_back(e.path().string());
  }
  // Directory iteration has no defined order. Two listings are compared as lists in one test, so
  // they are sorted first.
  std::sort(names.begin(), names.end());
  return names;
}

// Having no desk is an ordinary state, shown as a null pointer and not as an exception, whether
// the file is absent or cannot be used.
TEST(DisputeDesk, NoDeskWithoutAUsableChamberFile) {
  TempDir dir;
  auto client = HackathonClient::open(dir.path());
  EXPECT_EQ(DisputeDesk::from_client(client), nullptr);
  // The texts fail at successive stages: not JSON, JSON but no object, an object without a URL, a
  // plain http URL for this host, and an https URL that carries a user name and password.
  for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string("{}"),
                                  std::string(R"({"chamber_url": "http://chamber.example"})"),
                                  std::string(R"({"chamber_url": "https://u:p@chamber.example"})")}) {
    platform::write_atomic(dir.file(kavzeledge::CHAMBER_CONFIG_FILE), text);
    EXPECT_EQ(DisputeDesk::from_client(client), nullptr) << text;
  }
  // The trailing slash is dropped on reading, so request paths that start with "/" can be appended
  // without a double slash. A malformed reviewer key does not prevent the desk from opening; it
  // just pins nobody, and k keeps its configured value.
  platform::write_atomic(dir.file(kavzeledge::CHAMBER_CONFIG_FILE),
                         R"({"chamber_url": "https://chamber.example/", "k": 3, "reviewers": {"r1": "zz"}})");
  auto desk = DisputeDesk::from_client(client);
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(desk->config().chamber_url, "https://chamber.example");
  EXPECT_EQ(desk->config().k, 3);
  EXPECT_TRUE(desk->config().reviewers.empty()) << "a key that is not hex pins nobody";
}

// Follows one deal through its life at the desk. The steps build on each other: the kept evidence
// goes into the filing, the documents serve the filing and the answer, and the final list of cases
// reads what the earlier steps left in custody.
TEST(DisputeDesk, EvidenceDisputesAnswersAndDecisionsEndToEnd) {
  testsupport::WitnessedDeal deal;
  ASSERT_EQ(*deal.store->rail_status(deal.deal_id), "WITNESSED");
  FakeVudarir vudarir;
  DecisionFixture reviewers;
  // The chamber_member given here is the name under which the decision's checkpoint is placed on
  // the rail further down; leaf_of is given the same text, and the proof depends on it.
  write_chamber_config(*deal.a, {{"chamber_url", vudarir.service.base_url()},
                                 {"witness_registry", deal.registry},
                                 {"reviewers",
                                  {{"r1", hex(platform::Ed25519::public_key(reviewers.r1))},
                                   {"r2", hex(platform::Ed25519::public_key(reviewers.r2))}}},
                                 {"chamber_member", "zel-chamber-checkpoints"}});
  auto desk = DisputeDesk::from_client(deal.a, kavzeledge::standin_verifiers());
  ASSERT_NE(desk, nullptr);

  // The evidence is checked here, kept, and afterwards read from custody
  // even with the coordinator gone.
  Json kept = desk->evidence(deal.deal_id);
  EXPECT_EQ(kept.at("rail_verified_here"), true);
  EXPECT_EQ(kept.at("summary").at("parties"), Json({deal.member_a, deal.member_b}));
  EXPECT_EQ(kept.at("summary").at("position"), 12);
  std::string kept_path = desk->custody() + "/deal-" + deal.deal_id + ".evidence.json";
  // Readable and writable by the owner only, since the file holds the full evidence of a private
  // deal.
  EXPECT_EQ(platform::file_mode(kept_path), 0600u);
  // Fixes the exact bytes: sorted keys, an indent of 2 and a final newline. The kill test further
  // down uses that newline as the sign that a file was written to its end.
  EXPECT_EQ(platform::read_file(kept_path), zeledge::dumps(kept, {.sort_keys = true, .indent = 2}) + "\n");
  // From here on a second fetch cannot succeed, so the next line passes only when the evidence is
  // read from the kept file.
  deal.service->stop();
  EXPECT_TRUE(same(desk->evidence(deal.deal_id), kept));

  // Filing: the regular documents go with it; a hidden file and a link to a
  // file outside do not.
  TempDir outside;
  platform::write_atomic(outside.file("secret.txt"), "not for the Vudarir");
  std::string folder = desk->document_folder(deal.deal_id);
  platform::write_atomic(folder + "/delivery-note.pdf", "%PDF-1.4 note");
  platform::write_atomic(folder + "/minutes", "minutes of the call");
  platform::write_atomic(folder + "/.draft.txt", "draft");
  // The link lies inside the folder while its target lies outside. Following it would send a file
  // that was not put there for this dispute.
  std::filesystem::create_symlink(outside.file("secret.txt"), folder + "/linked.txt");
  // The blanks around the claim are part of the test: the text that is sent and kept must be
  // trimmed.
  Json filed = desk->file(deal.deal_id, "  The cups never arrived.  ");
  EXPECT_EQ(filed.at("case_id"), "case-1");
  Json sent = vudarir.log().back();
  EXPECT_EQ(sent.at("path"), "/v1/disputes");
  // The service's own verdict after checking the request's signature with openssl, so it does not
  // depend on the desk's signing code.
  EXPECT_TRUE(sent.at("verified").get<bool>());
  EXPECT_EQ(sent.at("member"), deal.member_a);
  EXPECT_EQ(sent.at("key"), deal.a->public_key());
  EXPECT_EQ(sent.at("content_type"), "application/json");
  EXPECT_EQ(sent.at("body").at("claim"), "The cups never arrived.");
  EXPECT_TRUE(same(sent.at("body").at("evidence"), kept.at("evidence")));
  Json docs = sent.at("body").at("documents");
  // Two of the four entries in the folder are sent, ordered by name. The file without an extension
  // is sent too, with the generic media type.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].at("name"), "delivery-note.pdf");
  EXPECT_EQ(docs[0].at("media_type"), "application/pdf");
  // The digest is taken over the file's bytes and not over their base64 form.
  EXPECT_EQ(docs[0].at("sha256"), platform::sha256_hex("%PDF-1.4 note"));
  EXPECT_EQ(platform::base64_decode(docs[0].at("content_b64").get<std::string>()), "%PDF-1.4 note");
  EXPECT_EQ(docs[1].at("name"), "minutes");
  EXPECT_EQ(docs[1].at("media_type"), "application/octet-stream");
  // The prefix "case-" is followed by the case id, and the id here is itself "case-1", hence the
  // doubled word. The final listing is built from such files.
  EXPECT_TRUE(platform::file_exists(desk->custody() + "/case-case-1.filed.json"));

  // The Vudarir's requests, an answer and a refusal.
  Json request = {{"case_id", "case-2"},       {"revision", 3},     {"deal_id", deal.deal_id},
                  {"filed_by", deal.member_b}, {"claim", "unpaid"}, {"requested", "proof of delivery"}};
  // The 7 is not an object and is dropped from the inbox, so one odd entry does not hide the
  // usable request next to it.
  vudarir.set({{"inbox", {request, 7}}});
  EXPECT_TRUE(same(desk->inbox(), Json::array({request})));
  // Answers revision 3 of the request with the statement and the documents in the same deal's
  // folder, which is why two documents are expected again.
  desk->hand_in("case-2", 3, deal.deal_id, " delivered on time ");
  sent = vudarir.log().back();
  EXPECT_EQ(sent.at("path"), "/v1/disputes/case-2/respond");
  EXPECT_TRUE(sent.at("verified").get<bool>());
  EXPECT_EQ(sent.at("body").at("revision"), 3);
  EXPECT_EQ(sent.at("body").at("statement"), "delivered on time");
  EXPECT_EQ(sent.at("body").at("documents").size(), 2u);
  // Refused by the desk itself. The blank reason is trimmed to nothing, and the refusal is sent
  // only with a real one.
  EXPECT_EQ(code_of([&] { desk->refuse("case-3", 1, "   "); }), codes::REFUSAL_REASON_REQUIRED);
  desk->refuse("case-3", 1, "not our deal");
  // A refusal sends nothing but the revision and the reason: neither evidence nor documents go
  // with it.
  EXPECT_TRUE(same(vudarir.log().back().at("body"), Json({{"revision", 1}, {"refuse", "not our deal"}})));

  // A decision under a resolution name holding "/" and "%": sent and signed
  // encoded, its signatures and its checkpoint on the rail checked here.
  const std::string name = "res/7%q";
  Json body = reviewers.body;
  // check_decision compares this ref with the case asked for. The field is among those left out of
  // the digest, so it ties the bundle to the case without being covered by the signatures.
  body["source_event_ref"] = "zel-chamber:case:case-1";
  reviewers.body = body;
  Json bundle = {{"body", body},
                 {"cosign_proofs", {reviewers.proof("r1", reviewers.r1), reviewers.proof("r2", reviewers.r2)}}};
  std::string root = hex(kavzeledge::decision_content(body));
  // The seal of the checkpoint is the root of the decision. This is what links the proof on the
  // rail to these very contents and not just to some decision.
  Json checkpoint = {{"request_id", "fx.9.1"}, {"edge_seal", root}, {"relation_ref", kavzeledge::CHECKPOINT_RELATION}};
  // The leaf is derived from the checkpoint and the chamber's member name; the receipt and the
  // warehouse bundle below both use it, at the same position 30.
  std::string leaf = testsupport::WitnessedDeal::leaf_of(checkpoint, "zel-chamber-checkpoints");
  // The desk needs three lookups in turn: the case gives the name of a resolution, the name gives
  // the signed bundle, and the same name gives the rail proof. The entry for case-3 has a state
  // but no resolution, which is how an undecided case looks.
  vudarir.set({{"cases", {{"case-1", {{"resolution", name}}}, {"case-3", {{"state", "OPEN"}}}}},
               {"resolutions", {{name, bundle}}},
               {"rails",
                {{name,
                  {{"request_id", "fx.9.1"},
                   {"receipt", testsupport::WitnessedDeal::receipt_for(checkpoint, leaf, 30)},
                   {"warehouse", deal.bundle_for(leaf, 30)}}}}}});
  EXPECT_EQ(code_of([&] { desk->decision("case-3"); }), codes::NO_DECISION_YET);
  Json decision = desk->decision("case-1");
  EXPECT_EQ(decision.at("review"), "UPHELD");
  EXPECT_EQ(decision.at("signers"), Json({"r1", "r2"}));
  EXPECT_EQ(decision.at("root"), root);
  EXPECT_EQ(decision.at("rail_verified_here"), true);
  Json log = vudarir.log();
  // The last two requests are the bundle and then its rail proof. In the path "/" has become %2F
  // and "%" has become %25; sent plainly, the slash would split the name into two segments.
  EXPECT_EQ(log[log.size() - 2].at("path"), "/v1/resolutions/res%2F7%25q");
  EXPECT_EQ(log.back().at("path"), "/v1/resolutions/res%2F7%25q/rail");
  // Covers every request so far, among them the two with encoded names. They verify only when the
  // path that was signed is the encoded path that was sent.
  for (const auto& entry : log) {
    EXPECT_TRUE(entry.at("verified").get<bool>()) << entry.dump();
  }

  // A checkpoint whose rail proof fails is never reported as verified.
  Json forged = bundle;
  forged["body"]["outcome"] = "DISMISSED";
  // Signed by hand because DecisionFixture::proof signs the fixture's own body, which still has
  // the old outcome.
  forged["cosign_proofs"] = {
      {{"signer_kid", "r1"},
       {"signature", hex(platform::Ed25519::sign(reviewers.r1, kavzeledge::decision_content(forged["body"])))}},
      {{"signer_kid", "r2"},
       {"signature", hex(platform::Ed25519::sign(reviewers.r2, kavzeledge::decision_content(forged["body"])))}}};
  vudarir.set({{"resolutions", {{name, forged}}}});
  EXPECT_EQ(code_of([&] { desk->decision("case-1"); }), codes::RAIL_PROOF_FAILED);

  // The cases from custody: filed first, then answered, newest names first.
  Json cases = desk->cases();
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].at("case_id"), "case-1");
  EXPECT_EQ(cases[0].at("role"), "filed");
  EXPECT_EQ(cases[0].at("claim"), "The cups never arrived.");
  // The decision fetched earlier was kept with the case and is listed without asking again.
  EXPECT_EQ(cases[0].at("decision").at("check").at("review"), "UPHELD");
  EXPECT_EQ(cases[1].at("case_id"), "case-3");
  // A refusal is made without naming a deal, so there is none to show and no claim either. Both
  // are given as null and not left out.
  EXPECT_EQ(cases[1].at("deal_id"), nullptr);
  EXPECT_EQ(cases[1].at("claim"), nullptr);
  EXPECT_EQ(cases[2].at("case_id"), "case-2");
  EXPECT_EQ(cases[2].at("deal_id"), deal.deal_id);
  EXPECT_EQ(cases[2].at("decision"), nullptr);
}

// Runs the desk for the other party with just a URL configured: no registry, no reviewers and no
// documents.
TEST(DisputeDesk, WithoutARegistryTheRailIsNotCheckedAndFilingWorks) {
  testsupport::WitnessedDeal deal;
  FakeVudarir vudarir;
  write_chamber_config(*deal.b, {{"chamber_url", vudarir.service.base_url()}});
  auto desk = DisputeDesk::from_client(deal.b, kavzeledge::standin_verifiers());
  ASSERT_NE(desk, nullptr);
  Json kept = desk->evidence(deal.deal_id);
  // Null means the rail was not checked, which differs from a check that failed. Readers must not
  // treat it as true.
  EXPECT_TRUE(kept.at("rail_verified_here").is_null());
  vudarir.set({{"case_id", "case-9"}});
  EXPECT_EQ(desk->file(deal.deal_id, "wrong cups").at("case_id"), "case-9");
  EXPECT_EQ(vudarir.log().back().at("member"), deal.member_b);
  // With an empty folder the field is left out altogether and not sent as an empty list.
  EXPECT_FALSE(vudarir.log().back().at("body").contains("documents"));
  // Without pinned keys no signature can be judged, so the desk gives a code of its own and no
  // unverified decision.
  EXPECT_EQ(code_of([&] { desk->decision("case-9"); }), codes::NO_PINNED_REVIEWER_KEYS);

  // An answer whose case id cannot name a file is kept under a safe name.
  vudarir.set({{"case_id", "../../escape"}});
  Json answer = desk->file(deal.deal_id, "again");
  // The filing has already been accepted at this point, so the desk reports success and adds a
  // warning where an exception would suggest that nothing was sent.
  EXPECT_EQ(answer.at("custody_warning"), codes::ID_NOT_PLAIN);
  for (const auto& path : names_in(deal.dir_b.path())) {
    EXPECT_EQ(path.find("escape"), std::string::npos) << path;
  }
  // The real id is kept inside the file, so the listing can show it although the file name does
  // not contain it.
  EXPECT_EQ(desk->cases().at(0).at("case_id"), "../../escape");
}

TEST(DisputeDesk, BadInputIsRefusedBeforeAnythingIsReadWrittenOrSent) {
  testsupport::WitnessedDeal deal;
  FakeVudarir vudarir;
  write_chamber_config(*deal.a, {{"chamber_url", vudarir.service.base_url()}});
  auto desk = DisputeDesk::from_client(deal.a);
  ASSERT_NE(desk, nullptr);

  // A listing taken before the calls and compared after them shows that none created a file or
  // folder, not even document_folder, which creates one for a plain id.
  auto before = names_in(deal.dir_a.path());
  // Every method that takes an id from its caller is tried, so a new method of that kind belongs
  // in this loop too.
  for (const char* id : {"../x", ".", "a/b"}) {
    EXPECT_EQ(code_of([&] { desk->evidence(id); }), codes::ID_NOT_PLAIN) << id;
    EXPECT_EQ(code_of([&] { desk->file(id, "claim"); }), codes::ID_NOT_PLAIN) << id;
    EXPECT_EQ(code_of([&] { desk->document_folder(id); }), codes::ID_NOT_PLAIN) << id;
    EXPECT_EQ(code_of([&] { desk->hand_in(id, 1, deal.deal_id, ""); }), codes::ID_NOT_PLAIN) << id;
    EXPECT_EQ(code_of([&] { desk->refuse(id, 1, "no"); }), codes::ID_NOT_PLAIN) << id;
    EXPECT_EQ(code_of([&] { desk->case_state(id); }), codes::ID_NOT_PLAIN) << id;
  }
  EXPECT_EQ(names_in(deal.dir_a.path()), before);
  EXPECT_TRUE(vudarir.log().empty());

  // One claim is too long at 12001 characters, the other is empty after trimming. Both get the
  // same code, and nothing is sent.
  for (const std::string& claim : {std::string(12001, 'a'), std::string(" \t\n ")}) {
    EXPECT_EQ(code_of([&] { desk->file(deal.deal_id, claim); }), codes::CLAIM_REQUIRED);
  }
  EXPECT_TRUE(vudarir.log().empty());

  std::string folder = desk->document_folder(deal.deal_id);
  // Creates doc-100 to doc-120, 21 files. Removing doc-120 below leaves 20, which is accepted, so
  // the limit on the count is exactly 20.
  for (int i = 0; i < 21; ++i) {
    platform::write_atomic(folder + "/doc-" + std::to_string(100 + i), "x");
  }
  EXPECT_EQ(code_of([&] { desk->documents(deal.deal_id); }), codes::DOCUMENTS_TOO_LARGE);
  EXPECT_EQ(code_of([&] { desk->file(deal.deal_id, "claim"); }), codes::DOCUMENTS_TOO_LARGE);
  platform::remove_file(folder + "/doc-120");
  EXPECT_EQ(desk->documents(deal.deal_id).size(), 20u);
  std::filesystem::remove_all(folder);
  // Asking for the folder again recreates it after the removal, so the size checks begin with an
  // empty one.
  folder = desk->document_folder(deal.deal_id);
  // A single file of exactly the limit is accepted. The one-byte file added next is tiny itself,
  // so the refusal that follows shows that sizes are summed over the folder.
  platform::write_atomic(folder + "/big.bin", std::string(kavzeledge::MAX_DOCUMENT_BYTES, 'b'));
  EXPECT_EQ(desk->documents(deal.deal_id).size(), 1u);
  platform::write_atomic(folder + "/small.bin", "c");
  EXPECT_EQ(code_of([&] { desk->documents(deal.deal_id); }), codes::DOCUMENTS_TOO_LARGE);
  EXPECT_TRUE(vudarir.log().empty());
}

// Separates a refusal by the service, an answer that cannot be read, and no answer at all.
TEST(DisputeDesk, VudarirFailuresHaveTheirCodes) {
  TempDir dir;
  auto client = HackathonClient::open(dir.path());
  {
    // Lives only within this block. Once it has ended nothing listens at the configured URL, which
    // the last check of the test needs.
    FakeVudarir vudarir;
    write_chamber_config(*client, {{"chamber_url", vudarir.service.base_url()}});
    auto desk = DisputeDesk::from_client(client);
    struct Case {
      int status;
      std::string body;
      const char* code;
    };
    // A detail that looks like a code is passed on unchanged, so callers can act on CASE_CLOSED.
    // Markup or free text is not, and becomes the general refusal code. With status 200 a body
    // that is not JSON counts as unreachable, while JSON that is not an object is an invalid
    // response.
    const std::vector<Case> cases = {
        {409, R"({"detail": "CASE_CLOSED"})", "CASE_CLOSED"},
        {409, R"({"detail": "<b>closed</b>"})", codes::CHAMBER_REFUSED},
        {500, "oops", codes::CHAMBER_REFUSED},
        {200, "not json", codes::CHAMBER_UNREACHABLE},
        {200, "[1]", codes::INVALID_CHAMBER_RESPONSE},
    };
    for (const auto& c : cases) {
      vudarir.fail(c.status, c.body);
      EXPECT_EQ(code_of([&] { desk->inbox(); }), c.code) << c.body;
    }
    // Before activation the member header is empty; the request is still
    // signed by the device key.
    EXPECT_EQ(vudarir.log().back().at("member"), "");
    EXPECT_TRUE(vudarir.log().back().at("verified").get<bool>());
  }
  // The chamber file still names the URL of the service that has ended, so a desk is opened
  // without trouble and the failure comes with the first request.
  auto desk = DisputeDesk::from_client(client);
  EXPECT_EQ(code_of([&] { desk->inbox(); }), codes::CHAMBER_UNREACHABLE);
}

constexpr const char* KEEPER_ENV = "KAV_TEST_EVIDENCE_KEEPER";

// Run as a child by KilledKeeperLeavesEachFileWholeOrAbsent: names its
// folders, then keeps the deal's evidence afresh and files a dispute for
// ever, reporting each finished round.
TEST(EvidenceKeeperChild, KeepsUntilKilled) {
  // An ordinary run of the test program reaches this test as well, and without the variable the
  // endless loop below would never let it finish.
  if (std::getenv(KEEPER_ENV) == nullptr) {
    GTEST_SKIP() << "runs only as the child of the kill test";
  }
  testsupport::WitnessedDeal deal;
  FakeVudarir vudarir;
  write_chamber_config(*deal.b, {{"chamber_url", vudarir.service.base_url()}});
  auto desk = DisputeDesk::from_client(deal.b, kavzeledge::standin_verifiers());
  ASSERT_NE(desk, nullptr);
  // The parent reads the paths with %s, which stops at white space, so they are written with
  // single spaces between them. It needs all four because a killed process runs no destructors and
  // leaves its folders behind.
  std::printf("folders %s %s %s %s\n", deal.coord.path().c_str(), deal.dir_a.path().c_str(), deal.dir_b.path().c_str(),
              vudarir.work.path().c_str());
  std::printf("deal %s\n", deal.deal_id.c_str());
  // Output to a pipe is buffered in blocks. Without the flush the parent would wait for lines that
  // still sit in this process.
  std::fflush(stdout);
  const std::string kept = desk->custody() + "/deal-" + deal.deal_id + ".evidence.json";
  for (long n = 1;; ++n) {
    // Evidence already kept is read back and not written again, so the file must go first for
    // every round to include a fresh write.
    std::filesystem::remove(kept);
    desk->evidence(deal.deal_id);
    // The round number lets the parent tell which write survived, and the 9000 letters make a
    // shortened file easy to notice while the claim stays below the accepted length. The service
    // gives the same case id each time, so every round replaces the same file.
    desk->file(deal.deal_id, "claim " + std::to_string(n) + " " + std::string(9000, 'x'));
    // Printed only after both writes have returned. The parent may therefore expect that a round
    // it has read about is on disk.
    std::printf("saved %ld\n", n);
    std::fflush(stdout);
  }
}

// Starts this program again as a child, kills it in the middle of its work and examines the
// custody folder: a reported dispute must survive and no file may be cut short.
TEST(DisputeDesk, KilledKeeperLeavesEachFileWholeOrAbsent) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> folders(4);
    std::string deal_id;
    // The last round read before the kill. The next variable also takes in rounds that were
    // reported but not yet read at that moment.
    long last = -1;
    long reported = -1;
    {
      // Set before the child starts, so that the child inherits it, and restored at the end of the
      // block.
      testsupport::ScopedEnv env(KEEPER_ENV, std::string("1"));
      platform::ChildProcess child(
          {platform::self_executable(), "--gtest_filter=EvidenceKeeperChild.KeepsUntilKilled", "--gtest_brief=1"});
      std::string line;
      // Kill at a different point of the loop each round.
      const long stop_after = 1 + round * 5;
      while (last < stop_after) {
        auto got = child.read_line(line, std::chrono::seconds(60));
        ASSERT_EQ(got, platform::ChildProcess::ReadResult::line) << "the child ended early";
        // The widths in the sscanf formats are one below the buffer sizes, leaving room for the
        // terminating zero. Lines printed by GoogleTest match none of the three patterns and are
        // passed over.
        char a[4096], b[4096], c[4096], d[4096], id[256];
        if (std::sscanf(line.c_str(), "folders %4095s %4095s %4095s %4095s", a, b, c, d) == 4) {
          folders = {a, b, c, d};
        } else if (std::sscanf(line.c_str(), "deal %255s", id) == 1) {
          deal_id = id;
        } else if (line.rfind("saved ", 0) == 0) {
          last = std::stol(line.substr(6));
        }
      }
      // SIGKILL cannot be caught, so no handler or destructor can finish a write. Waiting
      // afterwards makes sure the process is gone before its files are read.
      child.kill(SIGKILL);
      child.wait();
      reported = last;
      // Lines may still be in the pipe from rounds completed after the last read. They raise the
      // upper bound used below; without them a later claim on disk would look impossible.
      while (child.read_line(line, std::chrono::seconds(1)) == platform::ChildProcess::ReadResult::line) {
        if (line.rfind("saved ", 0) == 0) {
          reported = std::stol(line.substr(6));
        }
      }
    }
    // Index 2 is the folder of client b, whose desk the child used.
    ASSERT_FALSE(folders[2].empty());
    const std::string custody = folders[2] + "/hackathon-disputes";
    // The evidence is whole or absent (the child removes it before each
    // keep); the filed case is whole and one the child was writing.
    const std::string evidence_path = custody + "/deal-" + deal_id + ".evidence.json";
    // Absence is allowed here alone: the kill can fall between the child's removal of the evidence
    // and the next write.
    if (platform::file_exists(evidence_path)) {
      std::string text = platform::read_file(evidence_path);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      Json kept = Json::parse(text);
      EXPECT_EQ(kept.at("summary").at("deal_id"), deal_id);
      EXPECT_TRUE(kept.at("evidence").at("envelope").is_object());
    }
    // This file must exist, since at least one round was reported before the kill and the file is
    // replaced without being removed first.
    std::string filed_text = platform::read_file(custody + "/case-case-1.filed.json");
    ASSERT_FALSE(filed_text.empty());
    EXPECT_EQ(filed_text.back(), '\n');
    Json filed = Json::parse(filed_text);
    std::string claim = filed.at("claim");
    // Skips the six characters of "claim " and reads digits up to the next space, so "claim 12
    // xxx" gives 12.
    long n = std::stol(claim.substr(6));
    EXPECT_GE(n, last) << "a reported dispute was lost";
    // The child may have stored one round more than it reported, when the kill came between the
    // write and the line. With reported at 7, a claim numbered 8 is possible and 9 is not.
    EXPECT_LE(n, reported + 1);
    // The search from index 6 finds the space behind the number. For round 12 it is at index 8, so
    // the length must be 8 + 1 + 9000 = 9009, and a shortened claim fails.
    EXPECT_EQ(claim.size(), claim.find(' ', 6) + 1 + 9000);
    EXPECT_EQ(filed.at("response").at("case_id"), "case-1");
    // What the kill left behind does not disturb the desk.
    {
      // Opens a new client and desk on the folder as the kill left it. An unfinished temporary
      // file must neither count as a case nor stop the listing, so exactly one case is expected.
      auto client = HackathonClient::open(folders[2]);
      auto desk = DisputeDesk::from_client(client);
      ASSERT_NE(desk, nullptr);
      Json cases = desk->cases();
      ASSERT_EQ(cases.size(), 1u) << cases.dump();
      EXPECT_EQ(cases.at(0).at("claim"), claim);
    }
    // The parent cleans up for the child, whose temporary folders had no chance to remove
    // themselves.
    for (const auto& folder : folders) {
      std::filesystem::remove_all(folder);
    }
  }
}

}  // namespace
