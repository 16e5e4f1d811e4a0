/*
 * Checks that two records have equal shared view hashes exactly when matching::compare finds no
 * difference, and that such hashes combine into agreement roots that do not depend on order. Fixed
 * cases start from one invoice and change one thing at a time; a seeded generator then holds the
 * two functions against each other on thousands of pairs. The view hash of that invoice links the
 * tests: it is pinned first, then fed into the leaf checks and the roots.
 */
#include "zeledge/shared_view.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zeledge/canonical.h"
#include "zeledge/matching.h"
#include "zeledge/snapshot.h"

namespace zeledge {
namespace {

using platform::Digest;
using platform::to_hex;

// Figures are pinned by a short independent computation (Python's hashlib
// over sorted compact JSON), not by this module.
constexpr const char* VIEW_HEX = "9abec08d34f402b739d559638b94c0667c4f9fd7917292f949b89ad4e7025c6c";
// The leaf for the key "abab...ab" combined with the view hash above.
constexpr const char* LEAF_HEX = "d5ecfa2a4636bd01d6679e10d64e6df55b6e6d58319f4010cb5f6f8f39282417";
// The root over the three keys of the AgreementRoot test, each paired with the same view hash.
constexpr const char* ROOT3_HEX = "30e3000ed80c39a15f043a8fa4932dda18ed4044da68faa17df4f6f7121b49d4";

Json invoice() {
  return parse_json(R"({
    "amount": "1250.00", "amount_basis": "GROSS", "counterparty_id": "urn:zeledge:member:buyer",
    "currency": "EUR", "doc_date": "2026-07-20", "doc_kind": "INVOICE",
    "lines": [{"sku": "SKU-1", "quantity": "100", "unit": "EA"}],
    "member_id": "urn:zeledge:member:seller", "originator_doc_no": "RE-1",
    "own_doc_ref": {"system": "SAP-S4HANA", "company_code": "C001", "document_no": "RE-1", "fiscal_year": "2026"},
    "record_schema": "VIZAVAVO_RECORD_V1", "relation_ref": "aa", "role": "SELLER"})");
}

// Expects exactly 64 hex digits: the copy fills the 32-byte digest without checking the decoded
// length.
Digest digest_of(const std::string& hex) {
  Digest d;
  std::string raw = platform::from_hex(hex);
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

TEST(SharedView, ProjectsExactlyTheComparedFieldsItCarries) {
  Json view = shared_view(invoice());
  EXPECT_EQ(canonical_bytes(view),
            R"({"amount":"1250.00","amount_basis":"GROSS","currency":"EUR","doc_date":"2026-07-20",)"
            R"("lines":[{"quantity":"100","sku":"SKU-1","unit":"EA"}]})");
  Json bare = invoice();
  // With these four gone only doc_date remains, which shows that an absent field is left out of
  // the view and not written as null.
  for (const char* f : {"amount", "currency", "amount_basis", "lines"}) {
    bare.erase(f);
  }
  EXPECT_EQ(canonical_bytes(shared_view(bare)), R"({"doc_date":"2026-07-20"})");
  EXPECT_EQ(to_hex(shared_view_hash(invoice())), VIEW_HEX);
  EXPECT_EQ(DOMAIN_SHARED_VIEW.size(), 23u);
}

TEST(SharedView, HashFollowsTheMatchingRule) {
  // The counterparty's record of the same event: other member, role, own
  // reference and document numbers, same compared fields.
  Json theirs = invoice();
  theirs["member_id"] = "urn:zeledge:member:buyer";
  theirs["counterparty_id"] = "urn:zeledge:member:seller";
  theirs["role"] = "BUYER";
  theirs["own_doc_ref"]["document_no"] = "WE-77";
  theirs["counterparty_doc_ref"] = theirs["own_doc_ref"];
  EXPECT_EQ(shared_view_hash(invoice()), shared_view_hash(theirs));

  struct Case {
    const char* name;
    void (*change)(Json&);
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case. Each one
  // edits a fresh copy of the invoice.
  const std::vector<Case> differing = {
      {"no money fields", [](Json& r) { r.erase("amount"), r.erase("currency"), r.erase("amount_basis"); }},
      {"other amount", [](Json& r) { r["amount"] = "1250.01"; }},
      {"basis NET", [](Json& r) { r["amount_basis"] = "NET"; }},
      {"other date", [](Json& r) { r["doc_date"] = "2026-07-21"; }},
      {"one more line",
       [](Json& r) {
         r["lines"].push_back(Json{{"sku", "SKU-2"}, {"quantity", "1"}, {"unit", "EA"}});
       }},
      {"no lines", [](Json& r) { r.erase("lines"); }},
  };
  for (const auto& c : differing) {
    Json changed = invoice();
    c.change(changed);
    EXPECT_NE(shared_view_hash(invoice()), shared_view_hash(changed)) << c.name;
    // The hash and the comparison are checked on the same change, so a field added to one but not
    // to the other shows up here.
    EXPECT_FALSE(matching::compare(invoice(), changed).empty()) << c.name;
  }

  // The same lines in another order differ; members of a line in another
  // order do not.
  Json two = invoice();
  two["lines"].push_back(Json{{"sku", "SKU-2"}, {"quantity", "5"}, {"unit", "KG"}});
  Json swapped = two;
  std::swap(swapped["lines"][0], swapped["lines"][1]);
  EXPECT_NE(shared_view_hash(two), shared_view_hash(swapped));
  Json reordered = two;
  reordered["lines"][0] = Json{{"unit", "EA"}, {"quantity", "100"}, {"sku", "SKU-1"}};
  EXPECT_EQ(shared_view_hash(two), shared_view_hash(reordered));
  EXPECT_TRUE(matching::compare(two, reordered).empty());
}

// Random record pairs from a small value space, so that agreement and each
// kind of difference are both frequent.
class RecordGen {
 public:
  // A fixed seed makes the sequence repeatable, so a failing pair comes up again on the next run
  // with the same library.
  explicit RecordGen(unsigned seed) : rng_(seed) {}

  Json record() {
    Json r = Json::object();
    r["doc_kind"] = "INVOICE";
    // The member varies although it is not a compared field, so pairs that agree in all else must
    // still hash alike.
    r["member_id"] = pick({"urn:zeledge:member:a", "urn:zeledge:member:b"});
    if (coin()) {
      r["amount"] = pick({"10.00", "10.01"});
    }
    if (coin()) {
      r["currency"] = pick({"EUR", "USD"});
    }
    if (coin()) {
      r["amount_basis"] = pick({"GROSS", "NET"});
    }
    if (coin()) {
      r["doc_date"] = pick({"2026-07-20", "2026-07-21"});
    }
    if (coin()) {
      Json lines = Json::array();
      // Zero to two lines. An empty array and a missing "lines" can therefore meet in one pair,
      // and the hash and the comparison must judge that case alike.
      int n = static_cast<int>(rng_() % 3);
      for (int i = 0; i < n; ++i) {
        Json line = Json::object();
        // Members in a random order: that alone must never make a difference.
        std::vector<std::pair<std::string, std::string>> members = {
            {"sku", pick({"S1", "S2"})}, {"quantity", pick({"1", "2"})}, {"unit", "EA"}};
        std::shuffle(members.begin(), members.end(), rng_);
        for (auto& [k, v] : members) {
          line[k] = v;
        }
        lines.push_back(std::move(line));
      }
      r["lines"] = std::move(lines);
    }
    return r;
  }

 private:
  // True three times out of four, so an optional field is mostly present but its absence is still
  // common.
  bool coin() { return rng_() % 4 != 0; }
  std::string pick(std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, rng_() % options.size());
    return *it;
  }
  std::mt19937 rng_;
};

TEST(SharedView, EqualHashesExactlyWhenCompareFindsNoDifference) {
  RecordGen gen(20260720);
  int agreeing = 0, differing = 0;
  for (int i = 0; i < 4000; ++i) {
    Json a = gen.record();
    // Half the pairs start from a copy, so that agreement is common.
    Json b = i % 2 ? gen.record() : a;
    // The condition comes down to i % 4 == 0. Of each four pairs, the first is a copy whose first
    // line, if there is one, has its members reversed, the third is a plain copy, and the second
    // and fourth are independent.
    if (i % 2 == 0 && i % 4 == 0 && b.contains("lines") && !b["lines"].empty()) {
      Json reordered = Json::object();
      for (auto it = b["lines"][0].rbegin(); it != b["lines"][0].rend(); ++it) {
        reordered[it.key()] = it.value();
      }
      b["lines"][0] = reordered;
    }
    bool same_view = shared_view_hash(a) == shared_view_hash(b);
    bool no_difference = matching::compare(a, b).empty();
    ASSERT_EQ(same_view, no_difference) << dumps(a) << "\n" << dumps(b);
    (same_view ? agreeing : differing)++;
  }
  // These floors keep the loop from passing on one kind of pair alone. The 2000 even rounds agree
  // by construction, so the differing pairs have to come from the 2000 odd ones.
  EXPECT_GT(agreeing, 1000);
  EXPECT_GT(differing, 1000);
}

TEST(AgreementLeaf, IsTheSixtyFiveBytePreimageOverRawKeyBytes) {
  Digest view = digest_of(VIEW_HEX);
  std::string key = std::string(64, 'a');
  // Odd positions become 'b', giving "abab...ab", which decodes to 32 bytes of 0xab.
  for (std::size_t i = 1; i < 64; i += 2) {
    key[i] = 'b';
  }
  EXPECT_EQ(to_hex(agreement_leaf(key, view)), LEAF_HEX);
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Hex case must not matter, because the decoded key bytes are hashed and not the text.
  EXPECT_EQ(agreement_leaf(upper, view), agreement_leaf(key, view));
  // This overload takes the view hash as 32 raw bytes, not as hex; the five-byte "short" below is
  // refused.
  EXPECT_EQ(agreement_leaf(key, std::string_view(reinterpret_cast<const char*>(view.data()), 32)),
            agreement_leaf(key, view));

  // One digit too few, one too many, a character that is not hex, and nothing at all.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string()}) {
    EXPECT_THROW(agreement_leaf(bad, view), InvalidValueError) << bad;
  }
  EXPECT_THROW(agreement_leaf(key, std::string_view("short")), InvalidValueError);
}

TEST(AgreementRoot, SortedPairsMakeOneRootWhateverTheOrderGiven) {
  Digest view = digest_of(VIEW_HEX);
  // Given out of order on purpose of the check: sorted, the keys start with 0, 7f and ff.
  std::vector<AgreementPair> pairs = {
      {std::string(64, 'f'), view}, {std::string(64, '0'), view}, {"7f" + std::string(62, '0'), view}};
  EXPECT_EQ(to_hex(agreement_root(pairs)), ROOT3_HEX);
  std::vector<AgreementPair> shuffled = {pairs[2], pairs[0], pairs[1]};
  EXPECT_EQ(agreement_root(shuffled), agreement_root(pairs));
  // Upper-case keys sort by their bytes, not by their text.
  std::vector<AgreementPair> upper = {{std::string(64, 'F'), view}, pairs[1], pairs[2]};
  EXPECT_EQ(agreement_root(upper), agreement_root(pairs));

  // A single pair needs no inner node, so its leaf is the root. No pairs at all give the same root
  // as an empty snapshot.
  EXPECT_EQ(agreement_root({pairs[0]}), agreement_leaf(pairs[0].first, view));
  EXPECT_EQ(to_hex(agreement_root({})), std::string(snapshot::EMPTY_ROOT));

  // Same key, two views: the view hash breaks the tie, so order still
  // cannot move the root.
  Digest other = shared_view_hash(Json{{"amount", "1.00"}});
  // Sorting by key alone would leave these two in the order given, and the two roots would differ.
  std::vector<AgreementPair> tie = {{pairs[0].first, view}, {pairs[0].first, other}};
  std::vector<AgreementPair> tie_swapped = {tie[1], tie[0]};
  EXPECT_EQ(agreement_root(tie), agreement_root(tie_swapped));
  // A changed view hash moves the root.
  std::vector<AgreementPair> changed = pairs;
  changed[1].second = other;
  EXPECT_NE(agreement_root(changed), agreement_root(pairs));
}

}  // namespace
}  // namespace zeledge
