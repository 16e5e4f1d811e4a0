/*
 * Gathers the three vendor tables into one map, keyed by each table's own system_id, and builds
 * adapters from it by exact name. The map is filled once, on the first call, and is read-only
 * afterwards.
 */
#include "zeledge/adapters/registry.h"

#include <vector>

#include "zeledge/adapters/dynamics.h"
#include "zeledge/adapters/oracle.h"
#include "zeledge/adapters/sap.h"

namespace zeledge {
namespace adapters {

const std::map<std::string, FieldMap>& registered_adapters() {
  static const std::map<std::string, FieldMap> registry = [] {
    std::map<std::string, FieldMap> tables;
    // Goes through the accessor functions because the namespace-scope references to the tables may
    // not be bound yet when start-up code in another file gets here.
    for (const FieldMap* table : {&sap_s4hana_table(), &dynamics_365_fo_table(), &oracle_fusion_table()}) {
      tables.emplace(table->system_id, *table);
    }
    return tables;
  }();
  return registry;
}

ErpAdapter adapter_for(std::string_view system_id) {
  const auto& registry = registered_adapters();
  auto found = registry.find(std::string(system_id));
  if (found == registry.end()) {
    // The names come out in the map's text order, so the message lists MS-DYNAMICS-365-FO first.
    std::vector<std::string> names;
    for (const auto& [name, table] : registry) {
      names.push_back(name);
    }
    throw AdapterError(std::string(grammar::REFUSED_BAD_FIELD),
                       "no adapter for " + quoted(system_id) + " \xe2\x80\x94 registered: " + quoted_list(names) +
                           "; for anything else build one with generic_adapter(system_id, columns, doc_kinds)");
  }
  return ErpAdapter(found->second);
}

}  // namespace adapters
}  // namespace zeledge
