/*
 * Turns typed objects and frames into fixed-layout bytes and back. Objects and headers are
 * validated in their constructors, and the decoding paths feed the same constructors, so a value
 * that exists has passed the same field checks whichever way it was made. Period labels are
 * reduced to a rule and a 32-bit number before they enter an object. build_frame and parse_frame
 * share walk_objects and mac_of, which keeps the two sides agreed on where the payload ends and
 * what the MAC covers. The functions keep no state between calls.
 */
#include "zeledge/wire.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

#include "platform/crypto.h"
#include "zeledge/snapshot.h"

namespace zeledge::wire {
namespace {

std::string hex2(unsigned value) {
  // The unsigned parameter makes a byte print as a number, padded to two digits: 10 gives "0a".
  // The buffer also holds the eight digits of a full 32-bit value.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x", value);
  return buf;
}

std::string raw32(const char* name, std::string_view bytes) {
  if (bytes.size() != 32) {
    throw WireError(std::string(name) + ": must be 32 raw bytes");
  }
  // The copy gives the object its own bytes; unpack and FrameHeader::parse pass views into the
  // caller's buffer, which may be gone later.
  return std::string(bytes);
}

std::uint64_t uint_field(const char* name, const WireInt& value, int width) {
  // Checked before the constructors narrow the result, so their casts lose nothing: 300 is refused
  // for width 8, whose limit is 255, and a negative value is refused for any width.
  if (!value.fits(width)) {
    throw WireError(std::string(name) + ": must be a uint" + std::to_string(width));
  }
  return value.value();
}

// Big-endian writers and readers; callers have checked the sizes.
void put(std::string& out, std::uint64_t value, int bytes) {
  // Emits the most significant byte first: 0x0102 in two bytes gives 01 then 02. Bits above the
  // requested width are dropped without notice, so the value must already fit.
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

std::uint64_t get(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast to uint8_t is needed where char is signed: a byte such as 0xff would otherwise
    // extend its sign and overwrite the bytes already gathered. Bytes 01 02 give 258.
    value = (value << 8) | static_cast<std::uint8_t>(in[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::string sha256_raw(std::string_view data) {
  platform::Digest d = platform::sha256(data);
  return std::string(platform::as_view(d));
}

// The objects of a frame's payload as (offset, length) slices of data,
// starting at offset, for a frame of this header. Throws the walk's refusals.
std::vector<std::pair<std::size_t, std::size_t>> walk_objects(std::string_view data, std::size_t offset,
                                                              const FrameHeader& header) {
  // The result has at least one span, since FrameHeader refuses a count of zero; both callers rely
  // on that when they take spans.back(). Bytes after the last object are not judged here: 100
  // bytes holding two commitments give (0,32) and (32,32), and the caller must compare the end,
  // 64, with what it expects.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(header.object_count());
  for (std::uint16_t i = 0; i < header.object_count(); ++i) {
    // Cannot wrap as long as the starting offset lies within data, because an object larger than
    // what is left is refused before offset moves past it.
    std::size_t left = data.size() - offset;
    // In the current frame version each object is a bare 32-byte commitment with no type byte. In
    // the retired version the size is looked up from the object's first byte.
    std::size_t size = COMMITMENT_SIZE;
    if (header.version() == FRAME_VERSION_RETIRED) {
      if (left < 2) {
        throw WireError("payload ends inside an object header");
      }
      std::uint8_t type = static_cast<std::uint8_t>(data[offset]);
      std::optional<std::size_t> known = object_size(type);
      if (!known) {
        throw WireError("unknown object_type 0x" + hex2(type) + " in payload");
      }
      size = *known;
    }
    if (size > left) {
      throw WireError("payload ends inside an object");
    }
    spans.emplace_back(offset, size);
    offset += size;
  }
  return spans;
}

}  // namespace

std::optional<std::size_t> object_size(std::uint8_t type) {
  for (const auto& entry : OBJECT_SIZES) {
    if (entry.type == type) {
      return entry.size;
    }
  }
  return std::nullopt;
}

std::string_view object_name(std::uint8_t type) {
  // A type added to OBJECT_SIZES needs a case here and in unpack as well; otherwise its name is
  // empty and unpack treats it as a BookSeal.
  switch (type) {
    case RELATION_PERIOD_ATTEST:
      return "RELATION_PERIOD_ATTEST";
    case HANDSHAKE_ATTEST:
      return "HANDSHAKE_ATTEST";
    case EVENT_PAIR:
      return "EVENT_PAIR";
    case BOOK_SEAL:
      return "BOOK_SEAL";
    default:
      return "";
  }
}

// Members are initialised in declaration order, so when several fields are bad the first of them
// is the one named in the error. The other constructors here behave the same way.
RelationPeriodAttest::RelationPeriodAttest(const Fields& f)
    : relation_ref_(raw32("relation_ref", f.relation_ref)),
      period_rule_(static_cast<std::uint8_t>(uint_field("period_rule", f.period_rule, 8))),
      period_label_(static_cast<std::uint32_t>(uint_field("period_label", f.period_label, 32))),
      event_count_(static_cast<std::uint32_t>(uint_field("event_count", f.event_count, 32))),
      agreement_root_(raw32("agreement_root", f.agreement_root)) {}

// Writes 1+1+32+1+4+4+32 = 75 bytes. The order fixes the offsets that unpack reads (2, 34, 35, 39,
// 43), so the two must change together.
std::string RelationPeriodAttest::pack() const {
  std::string out;
  out.reserve(SIZE);
  put(out, TYPE, 1);
  put(out, OBJECT_VERSION, 1);
  out += relation_ref_;
  put(out, period_rule_, 1);
  put(out, period_label_, 4);
  put(out, event_count_, 4);
  out += agreement_root_;
  return out;
}

HandshakeAttest::HandshakeAttest(const Fields& f)
    : relation_ref_(raw32("relation_ref", f.relation_ref)),
      chamber_band_(static_cast<std::uint8_t>(uint_field("chamber_band", f.chamber_band, 8))),
      process_tag_(static_cast<std::uint16_t>(uint_field("process_tag", f.process_tag, 16))) {}

// Writes 1+1+32+1+2 = 37 bytes; unpack finds chamber_band at 34 and process_tag at 35.
std::string HandshakeAttest::pack() const {
  std::string out;
  out.reserve(SIZE);
  put(out, TYPE, 1);
  put(out, OBJECT_VERSION, 1);
  out += relation_ref_;
  put(out, chamber_band_, 1);
  put(out, process_tag_, 2);
  return out;
}

EventPair::EventPair(const Fields& f)
    : event_key_(raw32("event_key", f.event_key)), shared_view_hash_(raw32("shared_view_hash", f.shared_view_hash)) {}

std::string EventPair::pack() const {
  std::string out;
  out.reserve(SIZE);
  put(out, TYPE, 1);
  put(out, OBJECT_VERSION, 1);
  out += event_key_;
  out += shared_view_hash_;
  return out;
}

// Judges width and length field by field; from_seq, to_seq and record_count are not compared with
// one another.
BookSeal::BookSeal(const Fields& f)
    : seq_(static_cast<std::uint32_t>(uint_field("seq", f.seq, 32))),
      prev_snapshot_(raw32("prev_snapshot", f.prev_snapshot)),
      root_(raw32("root", f.root)),
      record_count_(static_cast<std::uint32_t>(uint_field("record_count", f.record_count, 32))),
      from_seq_(static_cast<std::uint32_t>(uint_field("from_seq", f.from_seq, 32))),
      to_seq_(static_cast<std::uint32_t>(uint_field("to_seq", f.to_seq, 32))),
      period_rule_(static_cast<std::uint8_t>(uint_field("period_rule", f.period_rule, 8))),
      period_label_(static_cast<std::uint32_t>(uint_field("period_label", f.period_label, 32))) {}

// Writes 2+4+32+32+4+4+4+1+4 = 87 bytes, matching the offsets 2, 6, 38, 70, 74, 78, 82 and 83 in
// unpack.
std::string BookSeal::pack() const {
  std::string out;
  out.reserve(SIZE);
  put(out, TYPE, 1);
  put(out, OBJECT_VERSION, 1);
  put(out, seq_, 4);
  out += prev_snapshot_;
  out += root_;
  put(out, record_count_, 4);
  put(out, from_seq_, 4);
  put(out, to_seq_, 4);
  put(out, period_rule_, 1);
  put(out, period_label_, 4);
  return out;
}

std::string pack(const WireObject& object) {
  // The generic lambda calls the held type's own pack(), so a type added to WireObject must
  // provide one.
  return std::visit([](const auto& o) { return o.pack(); }, object);
}

WireObject unpack(std::string_view b) {
  if (b.size() < 2) {
    throw WireError("object shorter than its type+version header");
  }
  const auto type = static_cast<std::uint8_t>(b[0]);
  std::optional<std::size_t> size = object_size(type);
  if (!size) {
    throw WireError("unknown object_type 0x" + hex2(type));
  }
  const std::string name(object_name(type));
  const auto version = static_cast<std::uint8_t>(b[1]);
  if (version != OBJECT_VERSION) {
    throw WireError(name + ": unknown object_version 0x" + hex2(version));
  }
  // Must come before the field reads: get() indexes without a bounds check. An exact match also
  // refuses trailing bytes, so a buffer with two objects does not pass as one.
  if (b.size() != *size) {
    throw WireError(name + " is " + std::to_string(*size) + " B, got " + std::to_string(b.size()));
  }
  // The fields are views into b, which the constructors copy, so the result does not depend on the
  // caller's buffer. The default branch is BOOK_SEAL, the one known type left once object_size has
  // refused unknown codes.
  switch (type) {
    case RELATION_PERIOD_ATTEST:
      return RelationPeriodAttest({.relation_ref = b.substr(2, 32),
                                   .period_rule = get(b, 34, 1),
                                   .period_label = get(b, 35, 4),
                                   .event_count = get(b, 39, 4),
                                   .agreement_root = b.substr(43, 32)});
    case HANDSHAKE_ATTEST:
      return HandshakeAttest(
          {.relation_ref = b.substr(2, 32), .chamber_band = get(b, 34, 1), .process_tag = get(b, 35, 2)});
    case EVENT_PAIR:
      return EventPair({.event_key = b.substr(2, 32), .shared_view_hash = b.substr(34, 32)});
    default:
      return BookSeal({.seq = get(b, 2, 4),
                       .prev_snapshot = b.substr(6, 32),
                       .root = b.substr(38, 32),
                       .record_count = get(b, 70, 4),
                       .from_seq = get(b, 74, 4),
                       .to_seq = get(b, 78, 4),
                       .period_rule = get(b, 82, 1),
                       .period_label = get(b, 83, 4)});
  }
}

namespace {

bool ascii_digits(std::string_view text) {
  // Without this an empty label would count as digits and become declared period 0.
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The value of a text of ASCII digits, saturated just past 32 bits so a
// long text cannot wrap into range.
std::uint64_t digits_value(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    // value is at most 0xffffffff before each step, so the multiplication stays far below 64 bits.
    // "4294967296" returns 0x100000000, which the 32-bit field check then refuses; leading zeros
    // are harmless, "007" gives 7.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) {
      return 0x100000000ULL;
    }
  }
  return value;
}

// True when text is digits and hyphens exactly where pattern has 'd' and '-'.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

PeriodFields period_value(std::uint8_t rule, const WireInt& value) {
  return {rule, static_cast<std::uint32_t>(uint_field("period_label", value, 32))};
}

[[noreturn]] void cannot_ride(const std::string& quoted_label) {
  throw WireError("period label " + quoted_label +
                  " cannot ride the 4-byte wire field \xe2\x80\x94 declare an integer, a YYYY-MM-DD cut, or a "
                  "YYYY-MM month");
}

}  // namespace

PeriodFields period_fields(std::string_view label) {
  if (ascii_digits(label)) {
    return period_value(PERIOD_DECLARED, digits_value(label));
  }
  // The substr positions are valid because shaped() has already fixed the length of the label and
  // the place of its hyphens.
  auto number = [&](std::size_t at, std::size_t n) { return digits_value(label.substr(at, n)); };
  if (shaped(label, "dddd-dd-dd")) {
    // "1234-05-06" becomes 12340000 + 500 + 6 = 12340506, the same rule and label as the plain
    // digits "12340506".
    return period_value(PERIOD_DECLARED, number(0, 4) * 10000 + number(5, 2) * 100 + number(8, 2));
  }
  if (shaped(label, "dddd-dd")) {
    // The day is filled with 1, so "1234-05" and "1234-05-01" share the label 12340501 and differ
    // only in their rule.
    return period_value(PERIOD_CALENDAR_MONTH, number(0, 4) * 10000 + number(5, 2) * 100 + 1);
  }
  std::string shown;
  try {
    shown = quoted(label);
  } catch (const Error&) {
    // Bytes that are not text are shown as their hex, never passed on raw.
    shown = "0x" + platform::to_hex(label);
  }
  cannot_ride(shown);
}

// Gives string literals an exact match; without it the Json and string_view overloads would both
// be reachable by conversion and the call ambiguous. The pointer must be non-null and the text
// null-terminated.
PeriodFields period_fields(const char* label) {
  return period_fields(std::string_view(label));
}

PeriodFields period_fields(const Json& label) {
  if (label.is_boolean()) {
    throw WireError("period label: a bool is not a period");
  }
  // is_number_integer() is also true for unsigned storage, so this test comes first and the next
  // branch sees signed storage only. A negative label such as -5 is refused there by the width
  // check.
  if (label.is_number_unsigned()) {
    return period_value(PERIOD_DECLARED, label.get<std::uint64_t>());
  }
  if (label.is_number_integer()) {
    return period_value(PERIOD_DECLARED, label.get<std::int64_t>());
  }
  if (is_big_integer(label)) {
    // The same text uint_field gives for a value past 32 bits, so an oversized integer is reported
    // alike whatever its size.
    throw WireError("period_label: must be a uint32");
  }
  if (label.is_string()) {
    return period_fields(std::string_view(label.get_ref<const std::string&>()));
  }
  // Reals, null, arrays and objects that matched no branch above end here.
  cannot_ride(quoted(label));
}

BookSeal book_seal_from_snapshot(const Snapshot& s) {
  // Text that is not hex is reported in the words raw32 uses for a wrong length, so either fault
  // in a hash reads the same to the caller.
  auto decode = [](const char* name, const std::string& hex) {
    try {
      return platform::from_hex(hex);
    } catch (const std::invalid_argument&) {
      throw WireError(std::string(name) + ": must be 32 raw bytes");
    }
  };
  PeriodFields period = period_fields(std::string_view(s.period));
  std::string prev = decode("prev_snapshot", s.prev_snapshot);
  std::string root = decode("root", s.root);
  return BookSeal({.seq = s.seq,
                   .prev_snapshot = prev,
                   .root = root,
                   .record_count = s.record_count,
                   .from_seq = s.from_seq,
                   .to_seq = s.to_seq,
                   .period_rule = period.rule,
                   .period_label = period.label});
}

FrameHeader::FrameHeader(const Fields& f)
    : version_(f.version),
      signed_(f.is_signed),
      edge_id_(uint_field("edge_id", f.edge_id, 64)),
      session_id_(uint_field("session_id", f.session_id, 64)),
      epoch_(static_cast<std::uint32_t>(uint_field("epoch", f.epoch, 32))),
      frame_seq_(uint_field("frame_seq", f.frame_seq, 64)),
      first_object_seq_(uint_field("first_object_seq", f.first_object_seq, 64)),
      last_object_seq_(uint_field("last_object_seq", f.last_object_seq, 64)),
      object_count_(static_cast<std::uint16_t>(uint_field("object_count", f.object_count, 16))),
      payload_hash_(raw32("payload_hash", f.payload_hash)),
      previous_frame_hash_(raw32("previous_frame_hash", f.previous_frame_hash)),
      policy_profile_id_(static_cast<std::uint16_t>(uint_field("policy_profile_id", f.policy_profile_id, 16))) {
  if (version_ != FRAME_VERSION && version_ != FRAME_VERSION_RETIRED) {
    throw WireError("unknown frame_version 0x" + hex2(version_));
  }
  // Must precede the range check: with a count of 0, object_count_ - 1u would wrap to 4294967295.
  // It is also what guarantees walk_objects a non-empty result.
  if (object_count_ == 0) {
    throw WireError("a frame with no objects is never emitted");
  }
  // last - first + 1 == count, written so that no operand can wrap.
  if (last_object_seq_ < first_object_seq_ || last_object_seq_ - first_object_seq_ != object_count_ - 1u) {
    // First 10 and last 12 differ by 2 and need a count of 3. Computing last - first + 1 instead
    // would wrap to 0 for the full 64-bit range.
    throw WireError("object_count does not match the first/last object sequence range");
  }
}

FrameHeader FrameHeader::parse(std::string_view b) {
  // Longer input is accepted, since parse_frame hands over the whole frame; the fixed offsets
  // below need just the first 118 bytes.
  if (b.size() < FRAME_HEADER_SIZE) {
    throw WireError("frame header is " + std::to_string(FRAME_HEADER_SIZE) + " B, got " + std::to_string(b.size()));
  }
  if (b.substr(0, 2) != FRAME_MAGIC) {
    throw WireError("not a frame: bad magic");
  }
  const auto version = static_cast<std::uint8_t>(b[2]);
  if (version != FRAME_VERSION && version != FRAME_VERSION_RETIRED) {
    throw WireError("unknown frame_version 0x" + hex2(version));
  }
  const auto flags = static_cast<std::uint8_t>(b[3]);
  // Any bit besides the signed flag is refused: 0x03 leaves 0x02 after masking. Dropping such a
  // bit silently would make pack() produce different bytes from those parsed.
  if ((flags & ~FLAG_SIGNED) != 0) {
    throw WireError("unknown flag bits 0x" + hex2(flags));
  }
  // pack() writes these two bytes as zero, so with this check an accepted header packs back to the
  // bytes it was read from.
  if (get(b, 116, 2) != 0) {
    throw WireError("reserved header bytes must be zero");
  }
  return FrameHeader({.version = version,
                      .is_signed = (flags & FLAG_SIGNED) != 0,
                      .edge_id = get(b, 4, 8),
                      .session_id = get(b, 12, 8),
                      .epoch = get(b, 20, 4),
                      .frame_seq = get(b, 24, 8),
                      .first_object_seq = get(b, 32, 8),
                      .last_object_seq = get(b, 40, 8),
                      .object_count = get(b, 48, 2),
                      .payload_hash = b.substr(50, 32),
                      .previous_frame_hash = b.substr(82, 32),
                      .policy_profile_id = get(b, 114, 2)});
}

// The fields add up to 118 bytes, with payload_hash at 50, previous_frame_hash at 82 and
// policy_profile_id at 114. The order must stay in step with the offsets in parse().
std::string FrameHeader::pack() const {
  std::string out;
  out.reserve(FRAME_HEADER_SIZE);
  out += FRAME_MAGIC;
  put(out, version_, 1);
  put(out, signed_ ? FLAG_SIGNED : 0, 1);
  put(out, edge_id_, 8);
  put(out, session_id_, 8);
  put(out, epoch_, 4);
  put(out, frame_seq_, 8);
  put(out, first_object_seq_, 8);
  put(out, last_object_seq_, 8);
  put(out, object_count_, 2);
  out += payload_hash_;
  out += previous_frame_hash_;
  put(out, policy_profile_id_, 2);
  put(out, 0, 2);
  return out;
}

std::string commitment(std::string_view bytes) {
  if (bytes.size() != COMMITMENT_SIZE) {
    throw WireError("a commitment is exactly " + std::to_string(COMMITMENT_SIZE) +
                    " B \xe2\x80\x94 nothing else crosses the door");
  }
  return std::string(bytes);
}

namespace {

std::string mac_of(std::string_view key, std::string_view covered) {
  platform::Digest d = platform::hmac_sha256(key, covered);
  // Keeps the first 16 of the 32 digest bytes, copied out because the view points into the local
  // d.
  return std::string(platform::as_view(d).substr(0, MAC_SIZE));
}

}  // namespace

std::string frame_mac(std::string_view key, std::string_view header_bytes, std::string_view payload) {
  // With header.pack() as header_bytes this yields the MAC that build_frame places in the frame,
  // since both run over the two parts joined without a separator.
  std::string covered;
  covered.reserve(header_bytes.size() + payload.size());
  covered += header_bytes;
  covered += payload;
  return mac_of(key, covered);
}

std::string build_frame(const FrameHeader& header, std::string_view payload, std::string_view key,
                        const Signer& signer) {
  if (sha256_raw(payload) != header.payload_hash()) {
    throw WireError("header.payload_hash does not match the payload");
  }
  if (header.is_signed() && !signer) {
    throw WireError("a checkpoint frame needs a signer");
  }
  if (!header.is_signed() && signer) {
    throw WireError("a signer was given but the header is not marked signed");
  }
  // Never emit a frame that parse_frame would refuse: the payload must be
  // exactly object_count objects of this frame version.
  bool exact = false;
  try {
    auto spans = walk_objects(payload, 0, header);
    // The walk alone accepts spare bytes at the end, so its last span must also finish at the
    // payload's end: two commitments need 64 bytes, and 65 is refused.
    exact = spans.back().first + spans.back().second == payload.size();
  } catch (const WireError&) {
  }
  if (!exact) {
    throw WireError("payload of " + std::to_string(payload.size()) + " B does not hold exactly " +
                    std::to_string(header.object_count()) + " objects of frame version " +
                    std::to_string(header.version()));
  }
  std::string frame = header.pack();
  frame.reserve(FRAME_HEADER_SIZE + payload.size() + MAC_SIZE + (header.is_signed() ? SIGNATURE_SIZE : 0));
  frame += payload;
  // Taken while frame holds just header and payload. The signer receives those same bytes, so
  // neither the MAC nor the signature covers the other, and the trailer is appended only
  // afterwards.
  std::string mac = mac_of(key, frame);
  if (header.is_signed()) {
    std::string signature = signer(frame);
    if (signature.size() != SIGNATURE_SIZE) {
      throw WireError("signature must be " + std::to_string(SIGNATURE_SIZE) + " B");
    }
    frame += mac;
    frame += signature;
  } else {
    frame += mac;
  }
  return frame;
}

ParsedFrame::ParsedFrame(FrameHeader header, std::string covered,
                         std::vector<std::pair<std::size_t, std::size_t>> spans, bool mac_valid,
                         std::optional<std::string> signature)
    : header_(std::move(header)),
      covered_(std::move(covered)),
      spans_(std::move(spans)),
      mac_valid_(mac_valid),
      signature_(std::move(signature)) {}

std::vector<std::string_view> ParsedFrame::objects() const {
  if (!mac_valid_) {
    throw UnauthenticatedFrameError("the frame's MAC did not verify with this key: its objects are not authenticated");
  }
  return unverified_objects();
}

std::vector<std::string_view> ParsedFrame::unverified_objects() const {
  std::vector<std::string_view> out;
  out.reserve(spans_.size());
  // The spans count from the start of the frame, so the first is at 118, and covered_ begins with
  // the header to match. The returned views point into this ParsedFrame and must not outlive it.
  std::string_view all(covered_);
  for (const auto& [offset, size] : spans_) {
    out.push_back(all.substr(offset, size));
  }
  return out;
}

ParsedFrame parse_frame(std::string_view frame, std::string_view key) {
  FrameHeader header = FrameHeader::parse(frame);
  // The walk sees the trailer bytes too, so a shortened payload may borrow from the MAC. The
  // trailer then comes out too small and is refused below.
  auto spans = walk_objects(frame, FRAME_HEADER_SIZE, header);
  const std::size_t end = spans.back().first + spans.back().second;
  // Cannot wrap, because the walk never ends past the frame. An unsigned frame with two
  // commitments is 118 + 64 + 16 = 198 bytes; a signed one adds 64 for 262.
  const std::size_t trailer = frame.size() - end;
  const std::size_t expected = MAC_SIZE + (header.is_signed() ? SIGNATURE_SIZE : 0);
  if (trailer != expected) {
    throw WireError("trailer is " + std::to_string(expected) + " B for this frame, got " + std::to_string(trailer));
  }
  std::string_view covered = frame.substr(0, end);
  if (sha256_raw(covered.substr(FRAME_HEADER_SIZE)) != header.payload_hash()) {
    throw WireError("payload does not match header.payload_hash");
  }
  // The verdict is stored rather than thrown, and ParsedFrame::objects() acts on it. Sequence
  // numbers and previous_frame_hash are not compared with any other frame here.
  bool mac_valid = platform::constant_time_equal(mac_of(key, covered), frame.substr(end, MAC_SIZE));
  std::optional<std::string> signature;
  if (header.is_signed()) {
    signature = std::string(frame.substr(end + MAC_SIZE, SIGNATURE_SIZE));
  }
  return ParsedFrame(std::move(header), std::string(covered), std::move(spans), mac_valid, std::move(signature));
}

std::string frame_hash(std::string_view frame) {
  // Includes the MAC and any signature, so it differs from payload_hash, which covers the objects
  // alone.
  return sha256_raw(frame);
}

}  // namespace zeledge::wire
