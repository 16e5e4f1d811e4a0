/*
 * Seals a run of book entries into a snapshot and checks that a single record belongs to it. build
 * turns record hashes into leaves, folds them to a root and fills the snapshot, whose own hash
 * covers its body. merkle_path and merkle_paths collect siblings level by level, and verify_path
 * replays them from a record hash up to the root. Building and proving must agree on the pairing
 * rule in reduce_level.
 */
#include "zeledge/snapshot.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "zeledge/book.h"
#include "zeledge/canonical.h"

namespace zeledge {

// Exactly what snapshot_hash covers, so the hash itself is not a field here. Adding, renaming or
// dropping a key changes the hash of every snapshot, and hashes already stored would no longer
// match.
Json Snapshot::body() const {
  Json b = Json::object();
  b["snapshot_schema"] = std::string(snapshot::SNAPSHOT_SCHEMA);
  b["member_id"] = member_id;
  b["seq"] = seq;
  b["prev_snapshot"] = prev_snapshot;
  b["root"] = root;
  b["record_count"] = record_count;
  b["from_seq"] = from_seq;
  b["to_seq"] = to_seq;
  b["period"] = period;
  return b;
}

std::string Snapshot::snapshot_hash() const {
  std::string bytes(snapshot::DOMAIN_SNAPSHOT);
  append_canonical_bytes(bytes, body());
  return platform::sha256_hex(bytes);
}

namespace snapshot {
namespace {

Digest decode_hash(std::string_view hex, const char* what) {
  Digest d{};
  if (hex.size() != 64) {
    throw InvalidValueError(std::string(what) + " must be 64 hex digits, got " + quoted(hex));
  }
  std::string raw;
  try {
    raw = platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw InvalidValueError(std::string(what) + " must be 64 hex digits, got " + quoted(hex));
  }
  std::memcpy(d.data(), raw.data(), d.size());
  return d;
}

// Hashes each pair of the level in place; an odd last element moves up as it is.
void reduce_level(std::vector<Digest>& level) {
  std::size_t n = level.size();
  std::size_t out = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    // out never runs ahead of i, so no unread element is overwritten: five elements become (0,1),
    // (2,3) and 4.
    level[out++] = node_hash(level[i], level[i + 1]);
  }
  if (n % 2 == 1) {
    level[out++] = level[n - 1];
  }
  level.resize(out);
}

}  // namespace

Digest leaf_hash(std::string_view record_hash) {
  Digest raw = decode_hash(record_hash, "record hash");
  unsigned char buf[33];
  buf[0] = LEAF_PREFIX;
  std::memcpy(buf + 1, raw.data(), 32);
  return platform::sha256(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

Digest node_hash(const Digest& left, const Digest& right) {
  unsigned char buf[65];
  buf[0] = NODE_PREFIX;
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  return platform::sha256(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string merkle_root(const std::vector<Digest>& leaves) {
  if (leaves.empty()) {
    return std::string(EMPTY_ROOT);
  }
  std::vector<Digest> level = leaves;
  while (level.size() > 1) {
    reduce_level(level);
  }
  return platform::to_hex(level[0]);
}

MerklePath merkle_path(const std::vector<Digest>& leaves, std::int64_t index) {
  std::int64_t n = static_cast<std::int64_t>(leaves.size());
  if (index < 0 || index >= n) {
    throw IndexOutOfRangeError("leaf index " + std::to_string(index) + " out of range for " + std::to_string(n) +
                               " leaves");
  }
  MerklePath path;
  std::vector<Digest> level = leaves;
  std::size_t p = static_cast<std::size_t>(index);
  while (level.size() > 1) {
    std::size_t c = level.size();
    // The odd last node of a level has no sibling and adds no step. With 5 leaves, index 4 adds
    // nothing at sizes 5 and 3, then one "L" step at size 2.
    if (!(c % 2 == 1 && p == c - 1)) {
      // Flipping the lowest bit gives the partner: 2 finds 3 on its right, 3 finds 2 on its left.
      std::size_t sibling = p ^ 1;
      path.push_back({platform::to_hex(level[sibling]), sibling > p ? "R" : "L"});
    }
    p /= 2;
    reduce_level(level);
  }
  return path;
}

// Builds the levels once and reads every path from them, where repeated merkle_path calls would
// rebuild the tree per leaf. Result i belongs to leaf i.
std::vector<MerklePath> merkle_paths(const std::vector<Digest>& leaves) {
  std::vector<std::vector<Digest>> levels{leaves};
  while (levels.back().size() > 1) {
    std::vector<Digest> next = levels.back();
    reduce_level(next);
    levels.push_back(std::move(next));
  }
  std::vector<MerklePath> out(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::size_t p = i;
    for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
      std::size_t c = levels[l].size();
      if (!(c % 2 == 1 && p == c - 1)) {
        std::size_t sibling = p ^ 1;
        out[i].push_back({platform::to_hex(levels[l][sibling]), sibling > p ? "R" : "L"});
      }
      p /= 2;
    }
  }
  return out;
}

// A well-formed path that leads elsewhere gives false, but a record or step hash that is not 64
// hex digits throws. An empty path fits a one-leaf tree, whose root is the leaf hash.
bool verify_path(std::string_view record_hash, const MerklePath& path, std::string_view root) {
  Digest current = leaf_hash(record_hash);
  for (const MerkleStep& step : path) {
    Digest sibling = decode_hash(step.hash, "path step hash");
    current = step.side == "L" ? node_hash(sibling, current) : node_hash(current, sibling);
  }
  return platform::to_hex(current) == root;
}

Json path_to_json(const MerklePath& path) {
  Json out = Json::array();
  for (const MerkleStep& s : path) {
    Json step = Json::object();
    step["hash"] = s.hash;
    step["side"] = s.side;
    out.push_back(std::move(step));
  }
  return out;
}

MerklePath path_from_json(const Json& steps) {
  if (!steps.is_array()) {
    throw InvalidValueError("a Merkle path must be an array of steps");
  }
  MerklePath path;
  for (const Json& s : steps) {
    // The contains checks must come before s["hash"] and s["side"]: on a const object, operator[]
    // with a missing key is undefined.
    if (!s.is_object() || s.size() != 2 || !s.contains("hash") || !s.contains("side") || !s["hash"].is_string() ||
        !s["side"].is_string()) {
      throw InvalidValueError("a Merkle path step must be exactly {'hash': str, 'side': str}");
    }
    path.push_back({s["hash"].get<std::string>(), s["side"].get<std::string>()});
  }
  return path;
}

Sealed build(const std::string& member_id, const std::vector<Entry>& entries, std::int64_t seq,
             const std::string& prev_snapshot, const std::string& period) {
  if (entries.empty()) {
    throw InvalidValueError("a snapshot is never emitted for an empty period \xE2\x80\x94 silence is free");
  }
  Sealed out;
  out.leaves.reserve(entries.size());
  for (const Entry& e : entries) {
    out.leaves.push_back(leaf_hash(e.record_hash));
  }
  Snapshot& s = out.snapshot;
  s.member_id = member_id;
  s.seq = seq;
  s.prev_snapshot = prev_snapshot;
  s.root = merkle_root(out.leaves);
  s.record_count = static_cast<std::int64_t>(entries.size());
  // The range is read from the ends, not searched for, so entries must arrive in seq order: 7, 8,
  // 9 gives from_seq 7, to_seq 9.
  s.from_seq = entries.front().seq;
  s.to_seq = entries.back().seq;
  s.period = period;
  return out;
}

}  // namespace snapshot
}  // namespace zeledge
