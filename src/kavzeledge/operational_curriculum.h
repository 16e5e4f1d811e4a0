// The operational curriculum: the versioned working method (a Style Card of
// steps, gates and output standard, and Battle Cards of worked methods) that
// the harness hands to the model. The payload is named by its digest, the
// SHA-256 of its compact sorted JSON, which travels beside it in a carrier
// {"payload", "sha256"} and never inside it. Verification runs its rules in a
// fixed order and the first failing rule decides the code; nothing is
// repaired or defaulted. The packaged payload is the shipped data file
// CURRICULUM_FILE of the "kavzeledge" package (platform/package_data.h).
// All functions are pure apart from reading that file, and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* CURRICULUM_SCHEMA = "kav-operational-curriculum-v0.2";
inline constexpr const char* CURRICULUM_ID = "KAV_OPERATIONAL_CURRICULUM";
inline constexpr const char* CURRICULUM_VERSION = "0.2";
inline constexpr const char* CURRICULUM_STATUS = "OWNER_RATIFIED_CANDIDATE";
inline constexpr const char* CURRICULUM_DOCTRINE_RELATION = "OPERATING_METHOD_NOT_CANON";
inline constexpr const char* CURRICULUM_BASELINE = "PAIRED_RUNTIME_SEALED_MINIMUM_THREE_REPETITIONS";
inline constexpr const char* CURRICULUM_FILE = "KAV_OPERATIONAL_CURRICULUM_v0.2.json";
// The package whose share folder holds the desktop layer's data files.
inline constexpr const char* PACKAGE_DATA = "kavzeledge";

// Codes, in the order the rules run.
inline constexpr const char* CURRICULUM_SCHEMA_INVALID = "KAV_OPERATIONAL_CURRICULUM_SCHEMA_INVALID";
inline constexpr const char* CURRICULUM_IDENTITY_INVALID = "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID";
inline constexpr const char* CURRICULUM_AUTHORITY_INVALID = "KAV_OPERATIONAL_CURRICULUM_AUTHORITY_INVALID";
inline constexpr const char* STYLE_CARD_SCHEMA_INVALID = "KAV_STYLE_CARD_SCHEMA_INVALID";
inline constexpr const char* STYLE_CARD_STEPS_INVALID = "KAV_STYLE_CARD_STEPS_INVALID";
inline constexpr const char* STYLE_CARD_GATES_INVALID = "KAV_STYLE_CARD_GATES_INVALID";
inline constexpr const char* STYLE_CARD_CONSIDERATIONS_INVALID = "KAV_STYLE_CARD_CONSIDERATIONS_INVALID";
inline constexpr const char* BATTLE_CARDS_INVALID = "KAV_OPERATIONAL_BATTLE_CARDS_INVALID";
inline constexpr const char* BATTLE_CARD_EXAMPLES_INSUFFICIENT = "KAV_OPERATIONAL_BATTLE_CARD_EXAMPLES_INSUFFICIENT";
inline constexpr const char* EVALUATOR_POLICY_INVALID = "KAV_OPERATIONAL_EVALUATOR_POLICY_INVALID";
inline constexpr const char* BASELINE_POLICY_INVALID = "KAV_OPERATIONAL_BASELINE_POLICY_INVALID";
inline constexpr const char* CURRICULUM_SHA256_MISMATCH = "KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH";
inline constexpr const char* CURRICULUM_UNAVAILABLE = "KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE";

// An artifact that is refused. The text is the code alone.
class CurriculumError : public zeledge::InvalidValueError {
 public:
  explicit CurriculumError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
};

// Lower-case hex SHA-256 of the payload's compact sorted JSON.
std::string curriculum_sha256(const zeledge::Json& payload);

// Returns value when it is a valid curriculum payload and, when
// expected_sha256 is not empty, has exactly that digest. Throws
// CurriculumError with the code of the first failing rule. Sets are compared
// as sets (repetition and order free), sequences as sequences; a `step` is a
// strict integer (true is not 1, 1.0 is not 1). A Battle Card that is not an
// object fails as KAV_OPERATIONAL_BATTLE_CARDS_INVALID.
zeledge::Json verify_operational_curriculum(const zeledge::Json& value, std::string_view expected_sha256 = {});

// Reads, parses and verifies (without a digest) the packaged curriculum. A
// missing or unreadable file or text that is not JSON fails with
// KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE.
zeledge::Json load_operational_curriculum();

// The carrier {"payload", "sha256"} of the given payload, verified; of the
// packaged one when none is given or the given one is empty (null, or an
// empty object, array or text).
zeledge::Json curriculum_envelope();
zeledge::Json curriculum_envelope(const zeledge::Json& payload);

}  // namespace kavzeledge
