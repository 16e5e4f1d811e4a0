// Fuzzes the reader and the canonical encoder: no crash on any input, and
// the encoding of a value read back from its own encoding is stable.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zeledge/canonical.h"
#include "zeledge/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zeledge::Json value;
  try {
    value = zeledge::parse_json(text);
  } catch (const zeledge::JsonParseError&) {
    return 0;
  }
  // The other writers must not crash either.
  try {
    (void)zeledge::dumps(value);
    (void)zeledge::compact_sorted(value);
    (void)zeledge::quoted(value);
  } catch (const zeledge::Error&) {
  }
  std::string first;
  try {
    first = zeledge::canonical_bytes(value);
  } catch (const zeledge::Error&) {
    return 0;
  }
  zeledge::Json again = zeledge::parse_json(first);
  if (zeledge::canonical_bytes(again) != first) {
    std::abort();
  }
  return 0;
}
