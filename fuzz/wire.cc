// Fuzzes the frame parser and the object reader. Neither may crash or throw
// anything but WireError; an object that unpacks packs back to the same
// bytes; a frame that parses is rebuilt from its own header, payload and
// signature to the same bytes exactly when its MAC verified.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/wire.h"

namespace {

// The seed corpus is built with this key, so its frames carry valid MACs.
constexpr std::string_view KEY = "fuzz-session-key-0123456789abcde";

void check_object(std::string_view bytes) {
  try {
    zeledge::wire::WireObject object = zeledge::wire::unpack(bytes);
    if (zeledge::wire::pack(object) != bytes) {
      std::abort();
    }
  } catch (const zeledge::wire::WireError&) {
  }
}

void check_frame(std::string_view bytes) {
  std::optional<zeledge::wire::ParsedFrame> parsed;
  try {
    parsed.emplace(zeledge::wire::parse_frame(bytes, KEY));
  } catch (const zeledge::wire::WireError&) {
    return;
  }
  std::string_view payload = parsed->covered_bytes().substr(zeledge::wire::FRAME_HEADER_SIZE);
  zeledge::wire::Signer replay;
  if (parsed->signature()) {
    std::string signature = *parsed->signature();
    replay = [signature](std::string_view) { return signature; };
  }
  // A frame the parser accepts is one the builder would emit: build_frame
  // must not refuse it (a WireError here ends the run).
  std::string rebuilt = zeledge::wire::build_frame(parsed->header(), payload, KEY, replay);
  if ((rebuilt == bytes) != parsed->mac_valid()) {
    std::abort();
  }
  if (parsed->header().version() == zeledge::wire::FRAME_VERSION_RETIRED) {
    for (std::string_view object : parsed->unverified_objects()) {
      check_object(object);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_frame(bytes);
  check_object(bytes);
  try {
    (void)zeledge::wire::FrameHeader::parse(bytes);
  } catch (const zeledge::wire::WireError&) {
  }
  return 0;
}
