// The settlement ingress document: one canonical JSON document joining the
// local proposal, the register's signing intent, the two votes it carried
// and the "HANDSHAKE_MADE" event. Nothing is signed or verified here (the
// settlement service checks the parties' signatures itself), but a document
// is built only when every binding between the four holds. Pure and
// thread-safe.
#pragma once

#include <string_view>

#include "zeledge/json.h"
#include "zeledge/market_worker.h"

namespace zeledge {
namespace market {

inline constexpr std::string_view INGRESS_SCHEMA = "zeledgex-vortan-ingress.v1";
inline constexpr std::string_view VORTAN_TERMS_SCHEMA = "zeledgex-vortan-terms.v1";
inline constexpr std::string_view SIGNING_INTENT_SCHEMA = "ZEL_REGISTER_SIGNING_INTENT_V1";

namespace codes {
inline constexpr std::string_view VORTAN_TERMS_INVALID = "VORTAN_TERMS_INVALID";
inline constexpr std::string_view VORTAN_PARTIES_INVALID = "VORTAN_PARTIES_INVALID";
inline constexpr std::string_view VORTAN_AMOUNT_INVALID = "VORTAN_AMOUNT_INVALID";
inline constexpr std::string_view INTENT_VIEW_INVALID = "INTENT_VIEW_INVALID";
inline constexpr std::string_view INTENT_INVALID = "INTENT_INVALID";
inline constexpr std::string_view INTENT_PROPOSAL_MISMATCH = "INTENT_PROPOSAL_MISMATCH";
inline constexpr std::string_view INTENT_CONNECTORS_INVALID = "INTENT_CONNECTORS_INVALID";
inline constexpr std::string_view VOTE_COUNT_INVALID = "VOTE_COUNT_INVALID";
inline constexpr std::string_view VOTE_FIELD_SET_INVALID = "VOTE_FIELD_SET_INVALID";
inline constexpr std::string_view VOTE_BINDING_INVALID = "VOTE_BINDING_INVALID";
inline constexpr std::string_view HANDSHAKE_INVALID = "HANDSHAKE_INVALID";
inline constexpr std::string_view HANDSHAKE_PAYLOAD_INVALID = "HANDSHAKE_PAYLOAD_INVALID";
inline constexpr std::string_view HANDSHAKE_TIME_OR_VERSION_INVALID = "HANDSHAKE_TIME_OR_VERSION_INVALID";
inline constexpr std::string_view HANDSHAKE_BINDING_INVALID = "HANDSHAKE_BINDING_INVALID";
}  // namespace codes

// The public read-backs cannot describe one signed settlement; the text is
// one of the codes above.
class VortanIngressError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// {schema_v, proposal (its body), intent, votes_carried (by connector_id),
// handshake}. The checks run in a fixed order and the first failure raises
// its code; an encoding failure of the result passes through
// (CanonicalizationError).
Json build_vortan_ingress(const Json& handshake, const Json& intent_view, const Proposal& proposal);

}  // namespace market
}  // namespace zeledge
