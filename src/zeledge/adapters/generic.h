// The adapter for every ERP without a vendor table: the integrator names the
// column that holds each fact, and that mapping is the whole adapter. Column
// labels are never guessed. Also the built-in column and kind tables of the
// simulated systems, including the edge worker's default source.
#pragma once

#include <string>
#include <string_view>

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

inline constexpr std::string_view ACME_SYSTEM = "DUZI-ZOVOZO";
inline constexpr std::string_view ARIBA_SYSTEM = "ARIBA-CXML";
inline constexpr std::string_view ALIBABA_SYSTEM = "ALIBABA-TRADE";

// Column maps (key -> native column) and kind maps (native code -> kind).
// Functions rather than variables so other static tables can use them safely.
const Json& ACME_COLUMNS();
const Json& ACME_KINDS();
const Json& ARIBA_COLUMNS();
const Json& ARIBA_KINDS();
const Json& ALIBABA_COLUMNS();
const Json& ALIBABA_KINDS();

// columns: an object whose keys are company_code, document_no, doc_date,
// doc_type (required) and fiscal_year, amount, currency, lines, line_sku,
// line_quantity, line_unit, line_unit_price (optional); each value one native
// name or a priority list of names. doc_kinds: native type code -> canonical
// kind (checked when a document of that type arrives). Throws AdapterError.
ErpAdapter generic_adapter(std::string_view system_id, const Json& columns, const Json& doc_kinds,
                           std::string_view amount_basis = "GROSS");

// The generic adapter of a simulated system ("DUZI-ZOVOZO", "ARIBA-CXML",
// "ALIBABA-TRADE") over its built-in tables; LookupError for any other name.
ErpAdapter builtin_generic_adapter(std::string_view system_id);

}  // namespace adapters
}  // namespace zeledge
