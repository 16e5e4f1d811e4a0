// The canonical grammar of business records: closed field sets per document
// kind, the clean record, and the three shared handles (record hash,
// relation reference, event key). Pure and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "zeledge/json.h"

namespace zeledge {

// A record that does not satisfy the grammar; code is one of the REFUSED_*
// codes below and the text is the detail.
class GrammarError : public CodedError {
 public:
  using CodedError::CodedError;
  const char* kind() const noexcept override { return kinds::GRAMMAR; }
};

namespace grammar {

inline constexpr std::string_view RECORD_SCHEMA = "VIZAVAVO_RECORD_V1";
inline constexpr std::string_view DOMAIN_RECORD = "VIZAVAVO:RECORD:V1";
inline constexpr std::string_view DOMAIN_RELATION = "VIZAVAVO:RELATION:V1";
inline constexpr std::string_view DOMAIN_EVENT = "VIZAVAVO:EVENT:V1";

inline constexpr std::string_view REFUSED_UNKNOWN_FIELD = "REFUSED_UNKNOWN_FIELD";
inline constexpr std::string_view REFUSED_MISSING_FIELD = "REFUSED_MISSING_FIELD";
inline constexpr std::string_view REFUSED_BAD_FIELD = "REFUSED_BAD_FIELD";
inline constexpr std::string_view REFUSED_UNKNOWN_KIND = "REFUSED_UNKNOWN_KIND";
inline constexpr std::string_view REFUSED_CONSERVATION = "REFUSED_CONSERVATION";
inline constexpr std::string_view REFUSED_ROLE_MISMATCH = "REFUSED_ROLE_MISMATCH";

inline constexpr std::array<std::string_view, 8> DOC_KINDS = {"CONTRACT",      "PURCHASE_ORDER", "ORDER_CONFIRMATION",
                                                              "DELIVERY_NOTE", "GOODS_RECEIPT",  "INVOICE",
                                                              "PAYMENT",       "CREDIT_MEMO"};

// The role that writes documents of the kind: "BUYER", "SELLER", or "" for
// "CONTRACT", which has no originator.
std::string_view originator(std::string_view doc_kind);
bool is_doc_kind(std::string_view doc_kind);

// Returns the clean record (fields in ascending name order) or throws
// GrammarError. Nothing partial is returned.
Json validate(const Json& record);

std::string relation_ref(std::string_view handshake_ref, std::string_view member_a, std::string_view member_b);
std::string event_key(std::string_view relation, std::string_view doc_kind, std::string_view originator_doc_no);
std::string event_key_of(const Json& record);
// Over the clean record that validate returned.
std::string record_hash(const Json& record);

// Whole-value pattern checks shared with other modules.
bool is_member_urn(std::string_view value);
bool is_document_number(std::string_view value);
bool is_sha256_hex(std::string_view value);

}  // namespace grammar
}  // namespace zeledge
