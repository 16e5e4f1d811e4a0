// Fuzzes the protobuf field reader: no crash on any input, only its own
// refusals, and every field it returns lies within the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavzeledge/rail_edge_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    std::size_t carried = 0;
    for (const kavzeledge::WireField& f : kavzeledge::wire_fields(input)) {
      carried += f.bytes.size();
      if (f.wire_type == kavzeledge::WIRE_FIXED32 && f.integer > UINT32_MAX) {
        std::abort();
      }
    }
    if (carried > size) {
      std::abort();
    }
  } catch (const kavzeledge::RailEdgeError&) {
  }
  return 0;
}
