// Microsoft Dynamics 365 Finance and Operations' vocabulary. DataAreaId, the
// legal entity, stands in the company-code role.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

// Dynamics 365 F&O's table, built on first use: start-up code in any file may read it.
const FieldMap& dynamics_365_fo_table();
inline const FieldMap& DYNAMICS_365_FO = dynamics_365_fo_table();

namespace dynamics {

// An ErpAdapter over DYNAMICS_365_FO.
ErpAdapter adapter();

}  // namespace dynamics
}  // namespace adapters
}  // namespace zeledge
