// Attest emission: what a member's book already proves, said in a few wire
// bytes. Sealing a period yields one relation-period attest per relation
// with events in it; opening a relation yields a handshake attest; only a
// period whose roots disagree needs its event pairs. Each member computes
// these over its own book without contacting the other, so agreement shows
// as two identical attests. Nothing is emitted on a clock and nothing is
// written anywhere. Pure over the book and snapshot given; the book's own
// lock serialises its reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/book.h"
#include "zeledge/snapshot.h"
#include "zeledge/wire.h"

namespace zeledge {

class ZELedge;

inline constexpr const char* ATTEST_EMPTY_PERIOD =
    "a sealed period is never empty \xe2\x80\x94 snapshots are not emitted for silence";
inline constexpr const char* ATTEST_NOTHING_SEALED =
    "nothing sealed yet \xe2\x80\x94 attests exist only for sealed periods";

// The relation's handshake attest: the reference (64 hex digits) decoded to
// 32 bytes with the handshake's band and process tag. A reference that is
// not 64 hex digits, or a value too wide for its field, is a WireError.
wire::HandshakeAttest handshake_attest(std::string_view relation_ref, wire::WireInt chamber_band,
                                       wire::WireInt process_tag);

// Exactly the entries the snapshot sealed, positions from_seq..to_seq, in
// book order (fewer when the book does not hold them all).
std::vector<Entry> sealed_entries(const Book& book, const Snapshot& snapshot);

// One attest per relation with events in the period, in ascending order of
// relation reference, each carrying the agreement root of the relation's
// (event key, shared-view hash) pairs. Refuses (InvalidValueError) no
// entries and entries that are not exactly the snapshot's range; a period
// label or reference the wire cannot carry is a WireError.
std::vector<wire::RelationPeriodAttest> relation_period_attests(const Snapshot& snapshot,
                                                                const std::vector<Entry>& entries);

// The relation's event pairs among the entries, in the agreement tree's
// leaf order (event key, then view-hash bytes).
std::vector<wire::EventPair> event_pairs(const std::vector<Entry>& entries, std::string_view relation_ref);

// The relation-period attests of one of the edge's sealed periods, the
// latest when none is given; an edge that sealed nothing is refused.
std::vector<wire::RelationPeriodAttest> attests_for(ZELedge& edge,
                                                    const std::optional<Snapshot>& snapshot = std::nullopt);

}  // namespace zeledge
