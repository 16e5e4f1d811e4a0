// The shared view: the bytes of a record that both members of a relation
// hash identically, and the agreement root over one relation's events of a
// sealed period. The projection holds exactly the fields that matching
// compares, so equal shared-view hashes mean compare() finds no difference.
// Hashes here are raw 32-byte values, as the binary wire carries them. Pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/json.h"

namespace zeledge {

inline constexpr std::string_view DOMAIN_SHARED_VIEW = "VIZAVAVO:SHARED-VIEW:V1";

// The compared fields that the record carries, values unchanged, in the
// compared-field order. A field carried by one record only makes two
// projections differ, just as compare() reports it.
Json shared_view(const Json& record);

// SHA-256 over DOMAIN_SHARED_VIEW followed by the canonical bytes of the
// projection. Throws CanonicalizationError for values canonical JSON cannot
// hold (a float in a record that never passed the grammar).
platform::Digest shared_view_hash(const Json& record);

// SHA-256 over 0x00, the event key as 32 raw bytes and the view hash: a
// 65-byte preimage, unlike the 33-byte snapshot leaf. The key may be upper-
// or lower-case hex; anything but 64 hex digits is an InvalidValueError.
platform::Digest agreement_leaf(std::string_view event_key_hex, const platform::Digest& view_hash);
// The same for a view hash held as a byte string; it must be 32 bytes long.
platform::Digest agreement_leaf(std::string_view event_key_hex, std::string_view view_hash);

// One event of a relation and period: its key (hex) and its view hash.
using AgreementPair = std::pair<std::string, platform::Digest>;

// The Merkle root (snapshot tree shape) over the agreement leaves of the
// pairs sorted by key bytes, then view-hash bytes, so the order each ERP
// hands the events over cannot move it. No pairs: SHA-256 of no bytes.
platform::Digest agreement_root(std::vector<AgreementPair> pairs);

}  // namespace zeledge
