/*
 * Proves a commitment's inclusion from the leaf upward: a stamp of the request is hashed into a
 * leaf, the leaf is folded with the siblings of the audit path into a root, and the witnessed
 * bundle must name that same root. The bindings are compared first and the signatures last. A
 * failed check throws, so a plain return of the inclusion check is the sign of success. No state
 * is kept between calls; the registry is loaded on its own and passed in.
 */
#include "kavzeledge/rail_proof.h"

#include <cmath>

#include "platform/crypto.h"
#include "platform/file.h"

namespace kavzeledge {

namespace {

// Absent and mistyped members both read as an empty text, so a malformed document fails a later
// comparison instead of raising a JSON type error.
std::string text_of(const zeledge::Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) {
    return {};
  }
  return object[name].get<std::string>();
}

std::optional<std::int64_t> int_of(const zeledge::Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_number_integer()) {
    return std::nullopt;
  }
  return object[name].get<std::int64_t>();
}

// Just A to F are changed, enough to compare hex digests without regard to case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Gives the raw digest of the tag byte, a and b in that order; swapping a and b gives another
// node. Leaves use tag 0 and inner nodes tag 1, so a leaf's input cannot double as an inner
// node's.
std::string node(char tag, std::string_view a, std::string_view b) {
  std::string in(1, tag);
  in.append(a);
  in.append(b);
  return std::string(platform::as_view(platform::sha256(in)));
}

}  // namespace

bool available(const RailVerifiers& verifiers) {
  return verifiers.stamp && verifiers.bundle_valid;
}

RailVerifiers standin_verifiers() {
  RailVerifiers v;
  v.stamp = [](const zeledge::Json& request, const std::string& member, const std::string& domain) {
    zeledge::Json extended = request;
    // Works on a copy, so the caller's request stays as it was; a "member" already there is
    // overwritten.
    extended["member"] = member;
    return std::string(platform::as_view(platform::sha256(domain + zeledge::compact_sorted(extended))));
  };
  v.bundle_valid = [](const zeledge::Json& bundle, const WitnessRegistry& trusted) {
    // An empty list has to be refused here, because the loop below would pass it without checking
    // a signature.
    if (!bundle.is_object() || !bundle.contains("witnesses") || !bundle["witnesses"].is_array() ||
        bundle["witnesses"].empty()) {
      return false;
    }
    // The signatures cover these two values alone; one that is absent is signed as null.
    zeledge::Json signed_part = {{"commitment", bundle.value("commitment", zeledge::Json())},
                                 {"position", bundle.value("position", zeledge::Json())}};
    std::string message = zeledge::compact_sorted(signed_part);
    for (const auto& w : bundle["witnesses"]) {
      auto key = trusted.find(text_of(w, "key_id"));
      // One unknown key id refuses the whole bundle, however many other entries verify.
      if (key == trusted.end()) {
        return false;
      }
      try {
        if (!platform::Ed25519::verify(key->second, message, platform::from_hex(text_of(w, "signature")))) {
          return false;
        }
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  };
  return v;
}

double first_proof_check(double admitted) {
  // 7199 gives (1 + 1) * 3600 + 90 = 7290, while 7200, exactly on the hour, waits for the
  // following one: 10890.
  return (std::floor(admitted / 3600.0) + 1.0) * 3600.0 + 90.0;
}

WitnessRegistry load_registry(const std::string& path) {
  zeledge::Json doc;
  try {
    doc = zeledge::parse_json(platform::read_file(path), zeledge::ParseOptions{.unique_names = true});
  } catch (const std::exception& e) {
    throw RailProofError("witness registry unreadable: " + std::string(e.what()));
  }
  if (!doc.is_object()) {
    throw RailProofError("witness registry must be one JSON object");
  }
  WitnessRegistry out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A value that is no text and one that is not hex both end as an empty key, so the length test
    // below refuses them together with keys of the wrong size. One bad entry rejects the whole
    // registry.
    std::string key;
    try {
      key = it.value().is_string() ? platform::from_hex(it.value().get<std::string>()) : "";
    } catch (const std::exception&) {
      key.clear();
    }
    if (key.size() != 32) {
      throw RailProofError("witness registry key " + it.key() + " is not a 32-byte hex public key");
    }
    out[it.key()] = key;
  }
  return out;
}

void verify_inclusion(const zeledge::Json& request, const zeledge::Json& receipt, const zeledge::Json& bundle,
                      const WitnessRegistry& registry, const RailVerifiers& verifiers, const std::string& member) {
  // Must come before the calls below, since calling an empty std::function throws
  // std::bad_function_call instead of the fixed text.
  if (!available(verifiers)) {
    throw RailProofError(VERIFIERS_MISSING);
  }
  std::string stamp = verifiers.stamp(request, member, STAMP_DOMAIN);
  std::string leaf = node('\x00', stamp, "");
  // Two absent request ids would compare equal, hence the separate test for an empty one.
  if (platform::to_hex(leaf) != lower(text_of(receipt, "leaf")) || text_of(receipt, "request_id").empty() ||
      text_of(receipt, "request_id") != text_of(request, "request_id")) {
    throw RailProofError("request/leaf binding failed");
  }
  const zeledge::Json proof = receipt.is_object() ? receipt.value("proof", zeledge::Json()) : zeledge::Json();
  auto count = int_of(proof, "leaf_count");
  auto index = int_of(proof, "leaf_index");
  auto receipt_index = int_of(receipt, "leaf_index");
  // Indexes count from zero: with a count of 4, index 3 passes and 4 fails.
  if (!count || !index || !receipt_index || *count <= 0 || *index < 0 || *index >= *count || *index != *receipt_index) {
    throw RailProofError("invalid leaf position");
  }
  std::string at = leaf;
  // The proof is known to be an object here, because both numbers were read from it.
  if (!proof.contains("audit_path") || !proof["audit_path"].is_array()) {
    throw RailProofError("Merkle inclusion failed");
  }
  for (const auto& step : proof["audit_path"]) {
    if (!step.is_array() || step.size() != 2 || !step[0].is_string() || !step[1].is_boolean()) {
      throw RailProofError("Merkle inclusion failed");
    }
    std::string sibling;
    try {
      sibling = platform::from_hex(step[0].get<std::string>());
    } catch (const std::exception&) {
      throw RailProofError("Merkle inclusion failed");
    }
    // The boolean tells whether the sibling stands on the right. A path of [S1, true], [S2, false]
    // gives node(1, S2, node(1, leaf, S1)); an empty path leaves the leaf itself as the root.
    at = step[1].get<bool>() ? node('\x01', at, sibling) : node('\x01', sibling, at);
  }
  std::string root = lower(text_of(receipt, "root"));
  if (root.empty() || platform::to_hex(at) != root) {
    throw RailProofError("Merkle inclusion failed");
  }
  auto position = int_of(bundle, "position");
  auto height = int_of(receipt, "anchored_at_height");
  // Ties the bundle to this receipt. Without it, a properly signed bundle for another root or
  // height would pass the signature check below.
  if (lower(text_of(bundle, "commitment")) != root || !position || !height || *position != *height) {
    throw RailProofError("warehouse binding failed");
  }
  if (!verifiers.bundle_valid(bundle, registry)) {
    throw RailProofError("warehouse witness signatures failed");
  }
}

}  // namespace kavzeledge
