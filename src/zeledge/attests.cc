/*
 * Turns the entries of a sealed period into wire attests. The path runs from a snapshot to the
 * book entries in its range, then to groups by relation, and from each group to an agreement root
 * over pairs of event key and shared-view hash. The range is checked against the snapshot before
 * any root is computed. References and keys travel as hex text in the entries and are decoded to
 * raw bytes just before they go into a wire value.
 */
#include "zeledge/attests.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/crypto.h"
#include "zeledge/edge.h"
#include "zeledge/shared_view.h"

namespace zeledge {
namespace {

// 64 hex digits as 32 raw bytes; anything else is the field's refusal.
std::string raw_ref(const char* field, std::string_view hex) {
  std::string raw;
  // A wrong length skips decoding and a bad digit leaves raw empty, so both faults end in the one
  // size test below and give the same error.
  if (hex.size() == 64) {
    try {
      raw = platform::from_hex(hex);
    } catch (const std::invalid_argument&) {
    }
  }
  if (raw.size() != 32) {
    throw wire::WireError(std::string(field) + ": must be 32 raw bytes");
  }
  return raw;
}

// The reference points into the entry's record, or to a static empty string when the field is
// absent or not a string, so it must not outlive the entry. An empty reference is refused later by
// raw_ref when attests are built.
const std::string& relation_of(const Entry& entry) {
  static const std::string none;
  const Json& record = *entry.record;
  auto it = record.find("relation_ref");
  if (it == record.end() || !it->is_string()) {
    return none;
  }
  return it->get_ref<const std::string&>();
}

AgreementPair pair_of(const Entry& entry) {
  return {entry.event_key, shared_view_hash(*entry.record)};
}

}  // namespace

wire::HandshakeAttest handshake_attest(std::string_view relation_ref, wire::WireInt chamber_band,
                                       wire::WireInt process_tag) {
  std::string raw = raw_ref("relation_ref", relation_ref);
  return wire::HandshakeAttest({.relation_ref = raw, .chamber_band = chamber_band, .process_tag = process_tag});
}

// The loop may stop at the first entry past to_seq because the book returns entries in ascending
// order. Entries are moved out of the temporary copy that entries_since returns, which leaves the
// book untouched.
std::vector<Entry> sealed_entries(const Book& book, const Snapshot& snapshot) {
  std::vector<Entry> out;
  for (Entry& e : book.entries_since(snapshot.from_seq)) {
    if (e.seq > snapshot.to_seq) {
      break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<wire::RelationPeriodAttest> relation_period_attests(const Snapshot& snapshot,
                                                                const std::vector<Entry>& entries) {
  if (entries.empty()) {
    throw InvalidValueError(ATTEST_EMPTY_PERIOD);
  }
  // Count, each position and the last position must all agree. With from_seq 3, to_seq 5 and
  // record_count 3, only the positions 3, 4, 5 in that order pass; 3, 4, 6 fails in the loop.
  bool exact = static_cast<std::int64_t>(entries.size()) == snapshot.record_count;
  for (std::size_t i = 0; exact && i < entries.size(); ++i) {
    exact = entries[i].seq == snapshot.from_seq + static_cast<std::int64_t>(i);
  }
  exact = exact && entries.back().seq == snapshot.to_seq;
  if (!exact) {
    throw InvalidValueError("entries do not match the snapshot: expected exactly book positions " +
                            std::to_string(snapshot.from_seq) + ".." + std::to_string(snapshot.to_seq) + " (" +
                            std::to_string(snapshot.record_count) + " records)");
  }
  const wire::PeriodFields period = wire::period_fields(std::string_view(snapshot.period));
  // std::map orders the references by their text, which for lower-case hex
  // is the order of their bytes.
  std::map<std::string, std::vector<AgreementPair>> by_relation;
  // An entry without a usable reference is grouped under the empty text and makes the whole call
  // fail in raw_ref, so it is not silently left out of the period.
  for (const Entry& e : entries) {
    by_relation[relation_of(e)].push_back(pair_of(e));
  }
  std::vector<wire::RelationPeriodAttest> out;
  out.reserve(by_relation.size());
  for (auto& [ref, pairs] : by_relation) {
    std::string raw = raw_ref("relation_ref", ref);
    // Read before the pairs are moved into agreement_root, after which their size can no longer be
    // relied on.
    const std::size_t count = pairs.size();
    platform::Digest root = agreement_root(std::move(pairs));
    out.emplace_back(wire::RelationPeriodAttest::Fields{.relation_ref = raw,
                                                        .period_rule = period.rule,
                                                        .period_label = period.label,
                                                        .event_count = count,
                                                        .agreement_root = platform::as_view(root)});
  }
  return out;
}

// References are compared as text, so the caller must pass the same spelling as the records hold.
// No match gives an empty list, and an event key that is not 64 hex digits is a WireError.
std::vector<wire::EventPair> event_pairs(const std::vector<Entry>& entries, std::string_view relation_ref) {
  std::vector<std::pair<std::string, platform::Digest>> pairs;
  for (const Entry& e : entries) {
    if (relation_of(e) == relation_ref) {
      pairs.emplace_back(raw_ref("event_key", e.event_key), shared_view_hash(*e.record));
    }
  }
  // Raw key bytes, then view-hash bytes: the agreement tree's leaf order.
  std::sort(pairs.begin(), pairs.end());
  std::vector<wire::EventPair> out;
  out.reserve(pairs.size());
  for (const auto& [key, view] : pairs) {
    out.emplace_back(wire::EventPair::Fields{.event_key = key, .shared_view_hash = platform::as_view(view)});
  }
  return out;
}

std::vector<wire::RelationPeriodAttest> attests_for(ZELedge& edge, const std::optional<Snapshot>& snapshot) {
  std::optional<Snapshot> chosen = snapshot ? snapshot : edge.last_sealed();
  if (!chosen) {
    throw InvalidValueError(ATTEST_NOTHING_SEALED);
  }
  // If the book no longer yields the whole range, sealed_entries returns fewer entries and the
  // exactness check refuses them.
  return relation_period_attests(*chosen, sealed_entries(edge.book(), *chosen));
}

}  // namespace zeledge
