// Fuzzes the log record reader: no crash on any input, only its own
// refusals; a record it reads, written again with our encoder, reads back
// to the same event name, body and attributes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kavzeledge/rail_edge_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavzeledge;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedLogRecord first;
  try {
    first = parse_log_record(input);
  } catch (const RailEdgeError&) {
    return 0;
  }
  std::vector<KeyValue> attributes;
  for (const auto& [key, value] : first.attributes) {
    if (value) {
      attributes.push_back({key, *value});
    }
  }
  std::string again = encode_log_record(first.time_unix_nano.value_or(0), 0, first.event_name.value_or(""),
                                        first.body.value_or(""), attributes);
  ParsedLogRecord second = parse_log_record(again);
  if (second.event_name.value_or("") != first.event_name.value_or("") ||
      second.body.value_or("") != first.body.value_or("") || second.attributes.size() != attributes.size()) {
    std::abort();
  }
  for (const KeyValue& kv : attributes) {
    auto it = second.attributes.find(kv.key);
    if (it == second.attributes.end() || !it->second || !(*it->second == kv.value)) {
      std::abort();
    }
  }
  return 0;
}
