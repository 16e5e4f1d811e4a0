// Simulated companies' ERP output: one native document in a simulated
// system's own vocabulary, the way that ERP would hand it over. The edge
// worker's pilot and the testbed's trades feed these to the same adapters a
// real installation uses. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/json.h"

namespace zeledge {
namespace testbed {

struct NativeLine {
  std::string sku;
  std::string quantity;
  std::string unit;
};

struct NativeFacts {
  std::string company_code;
  std::string document_no;
  std::string doc_date;  // YYYY-MM-DD; the year is its first four characters
  // Written only when both are given, unchanged (normally canonical strings).
  std::optional<std::string> amount;
  std::optional<std::string> currency;
  std::vector<NativeLine> lines;  // line prices are never written
};

// Systems: "SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO",
// "DUZI-ZOVOZO", "ARIBA-CXML", "ALIBABA-TRADE". Throws LookupError for any
// other system and for a kind the system has no native code for.
Json native_document(std::string_view system_id, std::string_view doc_kind, const NativeFacts& facts);

}  // namespace testbed
}  // namespace zeledge
