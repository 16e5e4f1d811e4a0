#include "zeledge/adapters/oracle.h"

namespace zeledge::adapters::oracle {

ErpAdapter adapter() {
  return ErpAdapter(ORACLE_FUSION);
}

}  // namespace zeledge::adapters::oracle
