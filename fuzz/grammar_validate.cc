// Fuzzes the grammar's validate on any JSON value: no crash, a refusal is a
// GrammarError, and a clean record is a fixed point whose handles derive.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zeledge/canonical.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zeledge::Json value;
  try {
    value = zeledge::parse_json(text);
  } catch (const zeledge::JsonParseError&) {
    return 0;
  }
  zeledge::Json clean;
  try {
    clean = zeledge::grammar::validate(value);
  } catch (const zeledge::GrammarError&) {
    return 0;
  }
  // A clean record validates to itself and has a canonical form and a key.
  if (zeledge::grammar::validate(clean) != clean) {
    std::abort();
  }
  (void)zeledge::grammar::record_hash(clean);
  (void)zeledge::grammar::event_key_of(clean);
  (void)zeledge::canonical_bytes(clean);
  return 0;
}
