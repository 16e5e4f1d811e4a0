// Oracle's vocabulary. One table serves both E-Business Suite (ORG_ID) and
// Fusion (BusinessUnitId): their names overlap and neither uses the other's
// name for a different fact.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

// Oracle's table, built on first use: start-up code in any file may read it.
const FieldMap& oracle_fusion_table();
inline const FieldMap& ORACLE_FUSION = oracle_fusion_table();

namespace oracle {

// An ErpAdapter over ORACLE_FUSION.
ErpAdapter adapter();

}  // namespace oracle
}  // namespace adapters
}  // namespace zeledge
