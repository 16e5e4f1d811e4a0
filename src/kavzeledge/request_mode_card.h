// The request-mode card: a candidate Battle Card, shipped beside the
// operational curriculum and named by its digest the same way, that teaches
// three request modes (explanation, evidence-backed report, decision
// recommendation). Verification runs its rules in a fixed order and the
// first failing rule decides the code. The packaged card is the shipped data
// file request_mode_card::CARD_FILE of the "kavzeledge" package. All functions are
// pure apart from reading that file, and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>

#include "zeledge/json.h"

namespace kavzeledge {
namespace request_mode_card {

inline constexpr const char* SCHEMA = "kav-request-mode-battle-card-v1";
inline constexpr const char* KIND = "KAV_REQUEST_MODE_BATTLE_CARD";
inline constexpr const char* VERSION = "1";
inline constexpr const char* STATUS = "OWNER_DIRECTED_CANDIDATE";
inline constexpr const char* AUTHORITY = "OPERATING_METHOD_NOT_CANON";
inline constexpr std::array<const char*, 3> MODES = {"EXPLANATION", "EVIDENCE_BACKED_REPORT",
                                                     "DECISION_RECOMMENDATION"};
inline constexpr const char* CARD_FILE = "KAV_REQUEST_MODE_BATTLE_CARD_v1.json";

// Codes, in the order the rules run.
inline constexpr const char* SCHEMA_INVALID = "KAV_REQUEST_MODE_CARD_SCHEMA_INVALID";
inline constexpr const char* IDENTITY_INVALID = "KAV_REQUEST_MODE_CARD_IDENTITY_INVALID";
inline constexpr const char* AUTHORITY_INVALID = "KAV_REQUEST_MODE_CARD_AUTHORITY_INVALID";
inline constexpr const char* MODES_INVALID = "KAV_REQUEST_MODE_CARD_MODES_INVALID";
inline constexpr const char* EXAMPLES_INVALID = "KAV_REQUEST_MODE_CARD_EXAMPLES_INVALID";
inline constexpr const char* TRAINING_BOUNDARY_INVALID = "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID";

}  // namespace request_mode_card

// Lower-case hex SHA-256 of the card's compact sorted JSON.
std::string card_sha256(const zeledge::Json& card);

// Returns value when it is a valid request-mode card; otherwise throws
// CurriculumError (operational_curriculum.h) with the code of the first
// failing rule. `modes` and `worked_examples` must hold objects only.
zeledge::Json verify_request_mode_card(const zeledge::Json& value);

// Reads, parses and verifies the packaged card. Read and parse failures
// propagate as they come (std::system_error, zeledge::JsonParseError).
zeledge::Json load_request_mode_card();

// The carrier {"payload", "sha256"} of the packaged card.
zeledge::Json request_mode_card_envelope();

}  // namespace kavzeledge
