// Snapshots: what leaves the machine. A snapshot is a Merkle root over the
// record hashes of one run of book entries plus its place in the member's
// chain of snapshots; a disclosed record proves its membership with a
// Merkle path of at most ceil(log2 n) sibling hashes. The tree is the
// Merkle Tree Hash of RFC 6962 (leaf prefix 0x00, node prefix 0x01, an odd
// last node carried up unchanged). Pure values and functions, thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {

struct Entry;

// A position outside a sequence.
class IndexOutOfRangeError : public LookupError {
 public:
  using LookupError::LookupError;
  const char* kind() const noexcept override { return kinds::INDEX; }
};

namespace snapshot {

inline constexpr std::string_view DOMAIN_SNAPSHOT = "VIZAVAVO:SNAPSHOT:V1";
inline constexpr std::uint8_t LEAF_PREFIX = 0x00;
inline constexpr std::uint8_t NODE_PREFIX = 0x01;
inline constexpr std::string_view EMPTY_ROOT = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view SNAPSHOT_GENESIS = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view SNAPSHOT_SCHEMA = "VIZAVAVO_SNAPSHOT_V1";

}  // namespace snapshot

struct Snapshot {
  std::string member_id;
  std::int64_t seq = 0;
  std::string prev_snapshot;
  std::string root;
  std::int64_t record_count = 0;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::string period;

  // The object that leaves the node: snapshot_schema plus every field.
  Json body() const;
  // SHA-256 hex of DOMAIN_SNAPSHOT followed by the canonical bytes of body().
  std::string snapshot_hash() const;

  bool operator==(const Snapshot&) const = default;
};

// One step of a Merkle path: the sibling's hash and the side it stands on,
// "L" or "R".
struct MerkleStep {
  std::string hash;
  std::string side;
  bool operator==(const MerkleStep&) const = default;
};
using MerklePath = std::vector<MerkleStep>;

namespace snapshot {

using Digest = platform::Digest;

// SHA-256 of 0x00 and the 32 bytes the record hash's 64 hex digits denote.
// Throws InvalidValueError for anything but 64 hex digits.
Digest leaf_hash(std::string_view record_hash);
// SHA-256 of 0x01, left, right.
Digest node_hash(const Digest& left, const Digest& right);
// Root as lower-case hex; EMPTY_ROOT for no leaves.
std::string merkle_root(const std::vector<Digest>& leaves);
// Throws IndexOutOfRangeError for an index outside 0..n-1.
MerklePath merkle_path(const std::vector<Digest>& leaves, std::int64_t index);
// The paths of every leaf, in leaf order, in one pass over the tree (for
// disclosing a whole sealed run); paths[i] equals merkle_path(leaves, i).
std::vector<MerklePath> merkle_paths(const std::vector<Digest>& leaves);
// True when the path leads from the record's leaf to root. A step whose
// hash is not 64 hex digits throws InvalidValueError.
bool verify_path(std::string_view record_hash, const MerklePath& path, std::string_view root);

// The path as JSON steps {"hash", "side"} and back (a malformed step is an
// InvalidValueError).
Json path_to_json(const MerklePath& path);
MerklePath path_from_json(const Json& steps);

struct Sealed {
  Snapshot snapshot;
  std::vector<Digest> leaves;  // kept so that paths need no second read of the book
};

// Seals a non-empty run of entries in book order; an empty run is refused
// with an InvalidValueError.
Sealed build(const std::string& member_id, const std::vector<Entry>& entries, std::int64_t seq,
             const std::string& prev_snapshot, const std::string& period);

}  // namespace snapshot
}  // namespace zeledge
