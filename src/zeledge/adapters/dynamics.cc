#include "zeledge/adapters/dynamics.h"

namespace zeledge::adapters::dynamics {

ErpAdapter adapter() {
  return ErpAdapter(DYNAMICS_365_FO);
}

}  // namespace zeledge::adapters::dynamics
