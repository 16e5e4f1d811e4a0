// Fuzzes the confirmation reader (and the edge record reader within it): no
// crash and no read outside the input on any input, only its own refusals,
// and the facts of an accepted confirmation agree with its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavzeledge/rail_edge_encoding.h"
#include "platform/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavzeledge;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size == RAIL_RECORD_SIZE) {
    try {
      if (unpack_record(input).seq == 0) {
        std::abort();
      }
    } catch (const RailEdgeError&) {
    }
  }
  ConfirmationFacts facts;
  try {
    facts = unpack_confirmation(input);
  } catch (const RailEdgeError&) {
    return 0;
  }
  if (facts.bytes != size || facts.confirmation_id != platform::sha256_hex(input) ||
      RAIL_CONFIRMATION_HEAD_SIZE + RAIL_RECORD_SIZE + RAIL_SNAPSHOT_SIZE + 32 * facts.path_length + 4 +
              RAIL_KIT_HEAD_SIZE + RAIL_SEAL_ID_SIZE >
          size ||
      facts.record.seq == 0) {
    std::abort();
  }
  return 0;
}
