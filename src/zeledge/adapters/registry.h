// The registered vendor adapters: "SAP-S4HANA", "MS-DYNAMICS-365-FO" and
// "ORACLE-FUSION" over their tables. Built on first use, so code that runs
// at start-up in any file finds it complete.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

// The vendor tables by system name (ADAPTERS).
const std::map<std::string, FieldMap>& registered_adapters();

// An adapter over a registered table; never matches fuzzily. Throws
// AdapterError "REFUSED_BAD_FIELD" naming the registered systems.
ErpAdapter adapter_for(std::string_view system_id);

}  // namespace adapters
}  // namespace zeledge
