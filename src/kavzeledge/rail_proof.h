// The inclusion check of a commitment on the rail: the leaf from the door
// request equals the receipt's, the audit path reaches the package root, and
// the warehouse bundle for that root and height bears valid witness
// signatures from the pinned registry. The rail's own hash profile and
// bundle verifier are outside this system: they are passed in as
// RailVerifiers, and without them nothing is ever reported as verified.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* DEAL_LANE_MEMBER = "zelfx-external-e2e";
inline constexpr const char* STAMP_DOMAIN = "RIRID:THIN_STAMP:V1";
inline constexpr const char* VERIFIERS_MISSING = "rail verifiers are not available";

class RailProofError : public zeledge::InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Key id (UTF-8) to raw Ed25519 public key.
using WitnessRegistry = std::map<std::string, std::string>;

struct RailVerifiers {
  // The content hash (32 raw bytes) under `domain` of the request extended
  // by `member`, with the rail's SHA-256 hash profile, version 1.
  std::function<std::string(const zeledge::Json& request, const std::string& member, const std::string& domain)> stamp;
  // Whether the bundle's witness signatures are valid under trusted keys.
  std::function<bool(const zeledge::Json& bundle, const WitnessRegistry& trusted)> bundle_valid;
};

// Whether both verifiers are there.
bool available(const RailVerifiers& verifiers);

// Our own stand-ins, for the tests and for a rail of our own making: the
// stamp is SHA-256 of the domain followed by the compact sorted JSON of the
// request with "member" added; a bundle is valid when its "witnesses" list
// is not empty and every entry's "signature" (hex) verifies under the
// registry key of its "key_id" over the compact sorted JSON of
// {"commitment", "position"}. They are not the rail's verifiers and are
// never installed by default.
RailVerifiers standin_verifiers();

// The earliest sensible proof check of a commitment admitted at `admitted`
// (Unix seconds): the next full UTC hour after it, plus 90 seconds.
double first_proof_check(double admitted);

// A JSON object of key id to hex public key. Throws RailProofError.
WitnessRegistry load_registry(const std::string& path);

// Returns when the commitment is included; otherwise RailProofError with one
// of the fixed texts ("request/leaf binding failed", "invalid leaf
// position", "Merkle inclusion failed", "warehouse binding failed",
// "warehouse witness signatures failed", VERIFIERS_MISSING).
void verify_inclusion(const zeledge::Json& request, const zeledge::Json& receipt, const zeledge::Json& bundle,
                      const WitnessRegistry& registry, const RailVerifiers& verifiers,
                      const std::string& member = DEAL_LANE_MEMBER);

}  // namespace kavzeledge
