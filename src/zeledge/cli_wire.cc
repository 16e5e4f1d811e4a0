// `zeledge wire inspect`: a person's view of one frame file.
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/cli.h"
#include "zeledge/wire.h"

namespace zeledge::cli {
namespace {

// Lets a key file end in a line feed. For " ab\n" the first kept position is 1 and the last is 2,
// so the length is 2 - 1 + 1 = 2. Text made only of blanks returns early, so the second search
// always finds something.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Pads the name to 20 columns after two spaces, which fits the buffer with its terminator; a
// longer name would be cut at 31 characters in total. The value is streamed separately, so its
// length is not limited.
void field(std::ostream& out, const char* name, const std::string& value) {
  char pad[32];
  std::snprintf(pad, sizeof pad, "  %-20s", name);
  out << pad << value << "\n";
}

std::string hex(std::string_view bytes) {
  return platform::to_hex(bytes);
}

// One structured object of a retired-version frame, field by field.
std::string describe(std::string_view bytes) {
  try {
    wire::WireObject object = wire::unpack(bytes);
    if (auto* a = std::get_if<wire::RelationPeriodAttest>(&object)) {
      return "RELATION_PERIOD_ATTEST relation_ref=" + hex(a->relation_ref()) +
             " period_rule=" + std::to_string(a->period_rule()) + " period_label=" + std::to_string(a->period_label()) +
             " event_count=" + std::to_string(a->event_count()) + " agreement_root=" + hex(a->agreement_root());
    }
    if (auto* h = std::get_if<wire::HandshakeAttest>(&object)) {
      return "HANDSHAKE_ATTEST relation_ref=" + hex(h->relation_ref()) +
             " chamber_band=" + std::to_string(h->chamber_band()) + " process_tag=" + std::to_string(h->process_tag());
    }
    if (auto* p = std::get_if<wire::EventPair>(&object)) {
      return "EVENT_PAIR event_key=" + hex(p->event_key()) + " shared_view_hash=" + hex(p->shared_view_hash());
    }
    // Relies on the three tests above having ruled out the other alternatives. A new alternative
    // in WireObject needs its own branch before this line, or std::get throws.
    const auto& s = std::get<wire::BookSeal>(object);
    return "BOOK_SEAL seq=" + std::to_string(s.seq()) + " prev_snapshot=" + hex(s.prev_snapshot()) +
           " root=" + hex(s.root()) + " record_count=" + std::to_string(s.record_count()) +
           " from_seq=" + std::to_string(s.from_seq()) + " to_seq=" + std::to_string(s.to_seq()) +
           " period_rule=" + std::to_string(s.period_rule()) + " period_label=" + std::to_string(s.period_label());
  } catch (const wire::WireError& e) {
    // An object that cannot be unpacked becomes a line of text with its raw bytes, so the listing
    // goes on to the next object.
    return "REJECTED_STRUCTURAL: " + e.detail() + " (" + hex(bytes) + ")";
  }
}

}  // namespace

// Reads and checks all inputs, parses the frame, and only then prints. Each return of status 2
// comes before the first write to out, so a rejected frame leaves no partial report there.
int wire_inspect(const WireInspectArgs& args, std::ostream& out, std::ostream& err) {
  std::string frame;
  std::optional<std::string> key;
  std::string public_key;
  try {
    frame = platform::read_file(args.frame_path);
  } catch (const std::exception& e) {
    err << "cannot read the frame file: " << e.what() << "\n";
    return 2;
  }
  try {
    if (!args.key_file.empty()) {
      // Reading and decoding share one handler, so either failure gives the same fixed message and
      // the exception text is dropped.
      key = platform::from_hex(trimmed(platform::read_file(args.key_file)));
    }
  } catch (const std::exception&) {
    // The file's content is a secret: it is never echoed.
    err << "the key file must hold the session key as hexadecimal text\n";
    return 2;
  }
  try {
    if (!args.public_key.empty()) {
      public_key = platform::from_hex(args.public_key);
    }
  } catch (const std::invalid_argument&) {
  }
  if (!args.public_key.empty() && public_key.size() != 32) {
    err << "--public-key must be 64 hexadecimal digits\n";
    return 2;
  }

  std::optional<wire::ParsedFrame> parsed;
  try {
    // The optional key is tested again below, so a MAC verdict is printed only when a key file was
    // given.
    parsed.emplace(wire::parse_frame(frame, key.value_or("")));
  } catch (const wire::WireError& e) {
    err << e.code() << ": " << e.detail() << "\n";
    return 2;
  }
  const wire::FrameHeader& h = parsed->header();
  out << "frame " << frame.size() << " B, version " << int(h.version()) << (h.version() == 1 ? " (retired)" : "")
      << ", " << (h.is_signed() ? "signed checkpoint" : "unsigned") << "\n";
  field(out, "edge_id", std::to_string(h.edge_id()));
  field(out, "session_id", std::to_string(h.session_id()));
  field(out, "epoch", std::to_string(h.epoch()));
  field(out, "frame_seq", std::to_string(h.frame_seq()));
  field(out, "object_seq", std::to_string(h.first_object_seq()) + ".." + std::to_string(h.last_object_seq()));
  field(out, "object_count", std::to_string(h.object_count()));
  field(out, "payload_hash", hex(h.payload_hash()));
  field(out, "previous_frame_hash", hex(h.previous_frame_hash()));
  field(out, "policy_profile_id", std::to_string(h.policy_profile_id()));
  // Computed here from the frame as read, whereas the fields above come from the parsed header.
  field(out, "frame_hash", hex(wire::frame_hash(frame)));
  out << "objects\n";
  // Shown whatever the MAC says: this is a look at what crossed, and the
  // verdict is printed beside it.
  std::uint64_t seq = h.first_object_seq();
  // Numbering continues from the header's first sequence: if that is 7, three objects are shown as
  // 7, 8 and 9. Frames of the current version carry opaque commitments, shown as hex; others go
  // through describe.
  for (std::string_view object : parsed->unverified_objects()) {
    out << "  " << seq++ << "  "
        << (h.version() == wire::FRAME_VERSION ? "commitment " + hex(object) : describe(object)) << "\n";
  }
  int status = 0;
  out << "mac        ";
  if (!key) {
    out << "not checked (no key file given)\n";
  } else if (parsed->mac_valid()) {
    out << "valid\n";
  } else {
    out << "INVALID for this key\n";
    // Records the failure without returning, so the signature is still reported. Nothing below
    // sets the status back to 0.
    status = 1;
  }
  out << "signature  ";
  if (!parsed->signature()) {
    out << "none\n";
  } else if (public_key.empty()) {
    out << "present, not verified (no public key given) " << hex(*parsed->signature()) << "\n";
  } else if (platform::Ed25519::verify(public_key, parsed->covered_bytes(), *parsed->signature())) {
    out << "present, verifies with the given public key\n";
  } else {
    out << "present, DOES NOT VERIFY with the given public key\n";
    status = 1;
  }
  out.flush();
  return status;
}

}  // namespace zeledge::cli
