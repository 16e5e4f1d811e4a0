// The connector for the network's own marketplace register ("ZODERID").
// Of the register's five events only "HANDSHAKE_MADE" becomes a record (the
// relation's contract); the funnel events are refused by the ordinary kind
// lookup, never dropped silently. It carries the register's reference back
// and never touches keys or signing, nor invents an amount. Thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

inline constexpr std::string_view MARKETPLACE_SYSTEM = "ZODERID";
inline constexpr std::array<std::string_view, 5> REGISTER_EVENTS = {
    "LISTING_PUBLISHED", "RFQ_CREATED", "OFFER_SUBMITTED", "HANDSHAKE_MADE", "OUTCOME_RECORDED"};

inline const FieldMap ZODERID = {
    .system_id = "ZODERID",
    .company_code = {"company_code"},
    .document_no = {"ref"},
    .fiscal_year = {},
    .doc_date = {"occurred_at"},
    .amount = {"amount"},
    .currency = {"currency"},
    .doc_type = {"event_type"},
    .lines = {},
    .line_sku = {},
    .line_quantity = {},
    .line_unit = {},
    .line_unit_price = {},
    .doc_kinds = {{"HANDSHAKE_MADE", "CONTRACT"}},
    .default_amount_basis = "GROSS",
};

// Reads register events: the reference becomes the contract number, the
// timestamp keeps its date part as written, money rides only when the event
// or its payload carries it, and a missing company code becomes "MKT".
// Its to_draft and doc_kind take a register event.
class MarketplaceAdapter : public ErpAdapter {
 public:
  MarketplaceAdapter();
};

// The register event as the flat document the ZODERID table reads.
Json marketplace_document(const Json& event);

MarketplaceAdapter marketplace_adapter();

// The contract number both parties derive from the register's reference:
// the reference itself when it is a valid document number, else "MKT-" and
// the first 24 hex digits of its SHA-256. Throws AdapterError for anything
// but a non-empty string.
std::string contract_no_for(const Json& ref);

// What opening a relation needs: {"contract_no", "counterparty_id"} (the
// event's "counterparty", or null). The role is never read from the event.
Json relation_seed(const Json& event);

}  // namespace adapters
}  // namespace zeledge
