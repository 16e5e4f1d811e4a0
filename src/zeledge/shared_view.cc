/*
 * Projects a record onto the fields matching compares, hashes that projection under a domain tag,
 * and folds many pairs of event key and view hash into one root. Keys arrive as hex and are
 * decoded to raw bytes before they are sorted or hashed. The tree comes from
 * snapshot::merkle_root, so a change to its shape there moves agreement roots too.
 */
#include "zeledge/shared_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "zeledge/canonical.h"
#include "zeledge/matching.h"
#include "zeledge/snapshot.h"

namespace zeledge {
namespace {

platform::Digest decode_key(std::string_view hex) {
  // The length check also guards the memcpy below: 64 digits decode to exactly the 32 bytes it
  // reads.
  if (hex.size() != 64) {
    throw InvalidValueError("event key must be 64 hex digits, got " + std::to_string(hex.size()) + " characters");
  }
  std::string raw;
  try {
    raw = platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw InvalidValueError("event key must be 64 hex digits");
  }
  platform::Digest out;
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

// This preimage is as long as node_hash's, 65 bytes, so only the leading prefix byte can set an
// agreement leaf apart from an inner node.
platform::Digest leaf_of(const platform::Digest& key, const platform::Digest& view_hash) {
  unsigned char buf[65];
  buf[0] = snapshot::LEAF_PREFIX;
  std::memcpy(buf + 1, key.data(), 32);
  std::memcpy(buf + 33, view_hash.data(), 32);
  return platform::sha256(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

}  // namespace

Json shared_view(const Json& record) {
  Json view = Json::object();
  if (!record.is_object()) {
    return view;
  }
  // The same field list matching compares, so the two cannot drift apart.
  for (auto field : matching::COMPARED_FIELDS) {
    auto it = record.find(std::string(field));
    // A field present with null is still copied; only an absent one is skipped.
    if (it != record.end()) {
      view[std::string(field)] = *it;
    }
  }
  return view;
}

platform::Digest shared_view_hash(const Json& record) {
  std::string data(DOMAIN_SHARED_VIEW);
  append_canonical_bytes(data, shared_view(record));
  return platform::sha256(data);
}

platform::Digest agreement_leaf(std::string_view event_key_hex, const platform::Digest& view_hash) {
  return leaf_of(decode_key(event_key_hex), view_hash);
}

platform::Digest agreement_leaf(std::string_view event_key_hex, std::string_view view_hash) {
  if (view_hash.size() != 32) {
    throw InvalidValueError("shared-view hash must be 32 bytes, got " + std::to_string(view_hash.size()));
  }
  platform::Digest h;
  std::memcpy(h.data(), view_hash.data(), h.size());
  return agreement_leaf(event_key_hex, h);
}

platform::Digest agreement_root(std::vector<AgreementPair> pairs) {
  std::vector<std::pair<platform::Digest, platform::Digest>> raw;
  raw.reserve(pairs.size());
  for (const auto& [key, view] : pairs) {
    // Decoding before the sort gives upper- and lower-case spellings of a key the same place.
    // Repeated pairs stay, one leaf each.
    raw.emplace_back(decode_key(key), view);
  }
  // Byte order of the key, then of the view hash: std::array compares
  // lexicographically as unsigned bytes.
  std::sort(raw.begin(), raw.end());
  std::vector<platform::Digest> leaves;
  leaves.reserve(raw.size());
  for (const auto& [key, view] : raw) {
    leaves.push_back(leaf_of(key, view));
  }
  std::string root = platform::from_hex(snapshot::merkle_root(leaves));
  platform::Digest out;
  std::memcpy(out.data(), root.data(), out.size());
  return out;
}

}  // namespace zeledge
