// SAP S/4HANA's vocabulary, and the bridge from SAP's telemetry attributes
// (erp.* on an OpenTelemetry record) to an SAP-shaped native document. Both
// ways in only read what SAP posted.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

// SAP S/4HANA's table, built on first use: start-up code in any file may read it.
const FieldMap& sap_s4hana_table();
inline const FieldMap& SAP_S4HANA = sap_s4hana_table();

namespace sap {

// An ErpAdapter over SAP_S4HANA.
ErpAdapter adapter();

// A native SAP document from telemetry attributes, for the SAP adapter to
// read. Incomplete attribute sets are refused ("REFUSED_BAD_FIELD"): a
// partly filled record would look comparable without being so.
Json from_otlp_attributes(const Json& attributes);

}  // namespace sap
}  // namespace adapters
}  // namespace zeledge
