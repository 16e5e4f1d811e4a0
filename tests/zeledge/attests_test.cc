// Attests from real testbed edges: two companies on different ERPs that
// recorded one relation's events give identical attests for a sealed period,
// and a single differing invoice amount moves the agreement root alone.
#include "zeledge/attests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/edge.h"
#include "zeledge/shared_view.h"
#include "zeledge/snapshot.h"
#include "zeledge/testbed_network.h"

namespace zeledge {
namespace {

// Keeps the order of the input, so comparing two results checks the number and order of attests as
// well as their bytes.
std::vector<std::string> packed(const std::vector<wire::RelationPeriodAttest>& attests) {
  std::vector<std::string> out;
  for (const auto& a : attests) {
    out.push_back(a.pack());
  }
  return out;
}

// Carries the network along with the trade and the seals, because the tests go on reading the
// companies' edges after the trade is done.
struct SealedTrade {
  testbed::Network net;
  testbed::Trade trade;
  Snapshot buyer_seal;
  Snapshot seller_seal;
};

// Both edges are sealed only after the trade has run, under the same period label, so each seal
// covers the records its own side made of that trade. A fault of "none" gives two sides that
// agree.
SealedTrade sealed_trade(const std::string& fault, const std::string& period = "2026-07") {
  SealedTrade t{testbed::build_network(2, std::nullopt, {"SAP-S4HANA", "ORACLE-FUSION"}), {}, {}, {}};
  testbed::TradeOptions options;
  options.fault = fault;
  t.trade = testbed::run_trade(*t.net.companies[0], *t.net.companies[1], "SLA-ATT-1", options);
  t.buyer_seal = t.net.companies[0]->edge->seal(period).value();
  t.seller_seal = t.net.companies[1]->edge->seal(period).value();
  return t;
}

TEST(RelationPeriodAttests, TwoErpsThatAgreeSendIdenticalBytes) {
  SealedTrade t = sealed_trade("none");
  ASSERT_NE(t.net.companies[0]->system_id, t.net.companies[1]->system_id);
  auto buyer = attests_for(*t.net.companies[0]->edge);
  auto seller = attests_for(*t.net.companies[1]->edge);
  ASSERT_EQ(buyer.size(), 1u);
  EXPECT_EQ(packed(buyer), packed(seller));
  // The size is 43 bytes before the agreement root plus the 32 bytes of the root: 43 + 32 = 75.
  EXPECT_EQ(buyer[0].pack().size(), 75u);
  EXPECT_EQ(platform::to_hex(buyer[0].relation_ref()), t.trade.buyer_relation.ref);
  EXPECT_EQ(buyer[0].period_rule(), wire::PERIOD_CALENDAR_MONTH);
  // A calendar month is carried as the number of its first day: "2026-07" becomes 2026 * 10000 + 7
  // * 100 + 1 = 20260701.
  EXPECT_EQ(buyer[0].period_label(), 20260701u);
  // The buyer has a single relation here, so the events of its one attest are all the records of
  // the seal.
  EXPECT_EQ(buyer[0].event_count(), static_cast<std::uint32_t>(t.buyer_seal.record_count));
  // The records themselves differ (own references, roles, members), so the
  // snapshots do: only the shared view is the same on both sides.
  EXPECT_NE(t.buyer_seal.root, t.seller_seal.root);
}

TEST(RelationPeriodAttests, OneDifferingInvoiceAmountMovesOnlyTheAgreementRoot) {
  SealedTrade t = sealed_trade("amount_mismatch");
  std::string buyer = attests_for(*t.net.companies[0]->edge).at(0).pack();
  std::string seller = attests_for(*t.net.companies[1]->edge).at(0).pack();
  // Bytes 0 to 42 hold everything that stands before the root, and they must agree even though the
  // amounts do not.
  EXPECT_EQ(buyer.substr(0, 43), seller.substr(0, 43));
  // The root fills bytes 43 to 74. One differing byte is enough to pass, and only a loop that
  // finds none reaches the failure below.
  for (std::size_t i = 43; i < 75; ++i) {
    if (buyer[i] != seller[i]) {
      return;  // the root differs; everything before it is equal
    }
  }
  ADD_FAILURE() << "the agreement roots are equal";
}

TEST(RelationPeriodAttests, OneAttestPerRelationInReferenceOrder) {
  testbed::Network net = testbed::build_network(3);
  testbed::Company& buyer = *net.companies[0];
  testbed::run_trade(buyer, *net.companies[1], "SLA-A");
  testbed::run_trade(buyer, *net.companies[2], "SLA-B");
  // A plain number as the period gives a declared period whose label is that number, unlike
  // "2026-07", which is read as a calendar month.
  Snapshot s = buyer.edge->seal("3").value();
  auto attests = attests_for(*buyer.edge);
  ASSERT_EQ(attests.size(), 2u);
  // Hex text of equal length sorts as its raw bytes do, so this checks the byte order of the
  // references. The strict comparison also rules out two attests for one relation.
  EXPECT_LT(platform::to_hex(attests[0].relation_ref()), platform::to_hex(attests[1].relation_ref()));
  // The two counts must add up to the whole seal: no record is left out or counted under both
  // relations.
  EXPECT_EQ(attests[0].event_count() + attests[1].event_count(), static_cast<std::uint32_t>(s.record_count));
  for (const auto& a : attests) {
    EXPECT_EQ(a.period_rule(), wire::PERIOD_DECLARED);
    EXPECT_EQ(a.period_label(), 3u);
  }
}

TEST(RelationPeriodAttests, EventPairsRebuildTheAttestRoot) {
  SealedTrade t = sealed_trade("partial_delivery");
  ZELedge& edge = *t.net.companies[0]->edge;
  std::vector<Entry> entries = sealed_entries(edge.book(), t.buyer_seal);
  wire::RelationPeriodAttest attest = relation_period_attests(t.buyer_seal, entries).at(0);
  std::vector<wire::EventPair> pairs = event_pairs(entries, t.trade.buyer_relation.ref);
  ASSERT_EQ(pairs.size(), attest.event_count());
  // The agreement tree recomputed from the pairs as given: leaf = SHA-256 of
  // 0x00, key, view hash; then the snapshot tree over those leaves.
  std::vector<platform::Digest> leaves;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string bytes = pairs[i].pack();
    ASSERT_EQ(bytes.size(), 66u);
    // Dropping the first 2 of 66 bytes leaves 64, the 32-byte key and the 32-byte view hash. With
    // the leading zero byte, 65 bytes go into each leaf. The zero is built by count because a
    // plain "\0" literal would convert to an empty string.
    leaves.push_back(platform::sha256(std::string(1, '\0') + bytes.substr(2)));
    if (i > 0) {
      // Strictly rising keys fix the order of the leaves without regard to book order. The root
      // depends on that order, so two books that hold the events in different positions can still
      // agree.
      EXPECT_LT(pairs[i - 1].event_key(), pairs[i].event_key());
    }
  }
  EXPECT_EQ(snapshot::merkle_root(leaves), platform::to_hex(attest.agreement_root()));
  // A well-formed reference that matches no entry gives an empty list, not an error.
  EXPECT_TRUE(event_pairs(entries, std::string(64, 'f')).empty());
}

TEST(RelationPeriodAttests, RefusesEntriesThatAreNotTheSnapshotsRange) {
  SealedTrade t = sealed_trade("none");
  ZELedge& edge = *t.net.companies[0]->edge;
  std::vector<Entry> all = sealed_entries(edge.book(), t.buyer_seal);
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), t.buyer_seal.record_count);
  const std::string mismatch = "entries do not match the snapshot: expected exactly book positions 0.." +
                               std::to_string(t.buyer_seal.to_seq) + " (" + std::to_string(t.buyer_seal.record_count) +
                               " records)";
  // The first two vectors are one record short, at the end and at the start. The reordered one has
  // the right count and the right records, so a check of the count alone would let it through.
  std::vector<Entry> short_one(all.begin(), all.end() - 1);
  std::vector<Entry> shifted(all.begin() + 1, all.end());
  std::vector<Entry> reordered = all;
  std::swap(reordered[0], reordered[1]);
  for (const auto* entries : {&short_one, &shifted, &reordered}) {
    try {
      relation_period_attests(t.buyer_seal, *entries);
      ADD_FAILURE() << "accepted a wrong range";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), mismatch);
    }
  }
  try {
    // An empty list is refused with a message of its own, before the range message could apply.
    relation_period_attests(t.buyer_seal, {});
    ADD_FAILURE() << "accepted no entries";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "a sealed period is never empty \xe2\x80\x94 snapshots are not emitted for silence");
  }
}

TEST(RelationPeriodAttests, WhatTheWireCannotCarryIsAWireErrorNeverACrash) {
  // The edge seals under this free-text label without complaint; the error comes only when the
  // period has to be put into an attest.
  SealedTrade t = sealed_trade("none", "July of 2026");
  EXPECT_THROW(attests_for(*t.net.companies[0]->edge), wire::WireError);

  // Entries not written by this edge's grammar: a reference that is not hex.
  Snapshot s;
  // The count matches the single entry below, so the call gets past the range check and fails on
  // the reference itself.
  s.record_count = 1;
  s.period = "2026-07";
  Entry e;
  e.event_key = std::string(64, 'a');
  e.record = std::make_shared<const Json>(Json{{"relation_ref", "not-hex"}});
  try {
    relation_period_attests(s, {e});
    ADD_FAILURE() << "accepted a non-hex relation reference";
  } catch (const wire::WireError& err) {
    EXPECT_EQ(err.detail(), "relation_ref: must be 32 raw bytes");
  }
}

TEST(AttestsFor, LatestSealUnlessOneIsNamed) {
  testbed::Network net = testbed::build_network(2);
  ZELedge& edge = *net.companies[0]->edge;
  try {
    attests_for(edge);
    ADD_FAILURE() << "attests of an edge that sealed nothing";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "nothing sealed yet \xe2\x80\x94 attests exist only for sealed periods");
  }
  testbed::run_trade(*net.companies[0], *net.companies[1], "SLA-1");
  Snapshot first = edge.seal("2026-07").value();
  testbed::run_trade(*net.companies[0], *net.companies[1], "SLA-2");
  Snapshot second = edge.seal("2026-08").value();
  // With two seals made and none named, the later one is used: "2026-08" gives 20260801.
  EXPECT_EQ(attests_for(edge).at(0).period_label(), 20260801u);
  auto earlier = attests_for(edge, first);
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].period_label(), 20260701u);
  EXPECT_EQ(earlier[0].event_count(), static_cast<std::uint32_t>(first.record_count));
  // The second seal covers only the second trade, whose contract has another relation reference.
  EXPECT_NE(earlier[0].relation_ref(), attests_for(edge, second).at(0).relation_ref());
}

TEST(HandshakeAttest, PacksTheDecodedReference) {
  std::string ref = platform::sha256_hex("relation");
  std::string bytes = handshake_attest(ref, 3, 0x0102).pack();
  // The packed form is 2 + 32 + 3 = 37 bytes. The band 3 takes one byte, and the tag 0x0102
  // follows with its high byte first.
  EXPECT_EQ(bytes, std::string("\x02\x01", 2) + platform::from_hex(ref) + std::string("\x03\x01\x02", 3));
  struct Case {
    std::string ref;
    int band;
    int tag;
    // The bad references keep 64 characters but are not hex, have 63 characters, or are empty. The
    // numbers lie one step outside their types: 256 is above the uint8 maximum of 255, and -1 is
    // below zero.
    const char* message;
  } cases[] = {
      {"zz" + ref.substr(2), 0, 0, "relation_ref: must be 32 raw bytes"},
      {ref.substr(1), 0, 0, "relation_ref: must be 32 raw bytes"},
      {"", 0, 0, "relation_ref: must be 32 raw bytes"},
      {ref, 256, 0, "chamber_band: must be a uint8"},
      {ref, 0, -1, "process_tag: must be a uint16"},
  };
  for (const auto& c : cases) {
    try {
      handshake_attest(c.ref, c.band, c.tag);
      ADD_FAILURE() << c.message;
    } catch (const wire::WireError& e) {
      EXPECT_EQ(e.detail(), c.message);
    }
  }
}

}  // namespace
}  // namespace zeledge
