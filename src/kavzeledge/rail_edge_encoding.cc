/*
 * Turns one AI action into protobuf bytes for the intake and turns the edge's binary answers back
 * into plain facts. Writing goes inside out: small helpers append to strings, each finished
 * message is wrapped as a field of the next, and outgoing_bytes drives them from an envelope.
 * Reading has two paths: wire_fields splits a protobuf message for parse_log_record, while
 * unpack_record and unpack_confirmation read big-endian values at fixed offsets after checking
 * sizes. Nothing is kept between calls, and bad input ends in a RailEdgeError.
 */
#include "kavzeledge/rail_edge_encoding.h"

#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace kavzeledge {
namespace {

// ---- protobuf writing

void put_varint(std::string& out, std::uint64_t value) {
  // Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02. Zero
  // skips the loop and still writes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The field number sits above the three wire-type bits, so field 12 with wire type 2 gives 98
// (0x62). Numbers above 15 need a second key byte.
void put_key(std::string& out, std::uint32_t number, int wire_type) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire_type));
}

void put_fixed64(std::string& out, std::uint32_t number, std::uint64_t value) {
  put_key(out, number, WIRE_FIXED64);
  // Least significant byte first, as protobuf wants and independent of the machine's byte order.
  // The fixed layouts further down are big-endian, so the two families of helpers must not be
  // mixed.
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// An empty value still writes its key and a zero length, so the field is present on the wire.
// Callers that want a field absent must not call this.
void put_bytes(std::string& out, std::uint32_t number, std::string_view value) {
  put_key(out, number, WIRE_LENGTH_DELIMITED);
  put_varint(out, value.size());
  out.append(value);
}

// Protobuf strings are UTF-8; a peer's parser refuses anything else.
void check_text(std::string_view text) {
  if (!zeledge::is_utf8(text)) {
    throw RailEdgeError(RAIL_BAD_UTF8);
  }
}

// The check runs before anything is appended, so refused text leaves no half-written field in out.
void put_text(std::string& out, std::uint32_t number, std::string_view text) {
  check_text(text);
  put_bytes(out, number, text);
}

// Returns only the inner message, without a key or length of its own; the caller wraps it with
// put_bytes under the field number it needs.
std::string any_value(const AnyValue& value) {
  std::string out;
  if (value.kind == AnyValue::Kind::kText) {
    put_text(out, 1, value.data);
  } else {
    put_bytes(out, 7, value.data);
  }
  return out;
}

std::string key_value(std::string_view key, const AnyValue& value) {
  std::string out;
  put_text(out, 1, key);
  put_bytes(out, 2, any_value(value));
  return out;
}

// ---- protobuf reading

class Reader {
 public:
  // Keeps a view and no copy, so the bytes passed in must outlive the reader and every view that
  // take() hands out.
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ == data_.size(); }

  // At most ten bytes; the tenth may carry only the 64th bit.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == data_.size()) {
        throw RailEdgeError(RAIL_TRUNCATED_VARINT);
      }
      auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // Nine bytes carry 63 bits, so the tenth is shifted by 63 and has room for one bit. A larger
      // byte would lose bits or announce an eleventh.
      if (i == 9 && byte > 0x01) {
        throw RailEdgeError(RAIL_VARINT_TOO_LONG);
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    throw RailEdgeError(RAIL_VARINT_TOO_LONG);  // unreachable: the tenth byte has no continuation
  }

  std::string_view take(std::uint64_t n) {
    // Compared with what is left, not as pos_ + n, because n comes from the input and a value near
    // 2^64 would wrap the sum and pass. pos_ never exceeds the size, so the subtraction cannot go
    // below zero.
    if (n > data_.size() - pos_) {
      throw RailEdgeError(RAIL_TRUNCATED_FIELD);
    }
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::uint64_t little_endian(int n) {
    std::string_view raw = take(static_cast<std::uint64_t>(n));
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one, so each shift makes room for the next
    // lower byte: 0x01 0x02 0x00 0x00 reads as 513.
    for (int i = n - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<std::uint8_t>(raw[static_cast<std::size_t>(i)]);
    }
    return value;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Takes the string by value so that a field's bytes can be moved through the check without a copy.
std::string utf8(std::string value) {
  check_text(value);
  return value;
}

// The value of an AnyValue this system knows: the last text or bytes member.
std::optional<AnyValue> read_any_value(std::string_view message) {
  std::optional<AnyValue> value;
  for (WireField& f : wire_fields(message)) {
    if (f.wire_type != WIRE_LENGTH_DELIMITED) {
      continue;
    }
    if (f.number == 1) {
      value = AnyValue::text(utf8(std::move(f.bytes)));
    } else if (f.number == 7) {
      value = AnyValue::bytes(std::move(f.bytes));
    }
  }
  return value;
}

// The byte body of an AnyValue; a text body is not taken.
std::optional<std::string> read_byte_body(std::string_view message) {
  std::optional<std::string> body;
  for (WireField& f : wire_fields(message)) {
    if (f.wire_type == WIRE_LENGTH_DELIMITED && f.number == 7) {
      body = std::move(f.bytes);
    }
  }
  return body;
}

void read_attribute(std::string_view message, ParsedLogRecord& into) {
  std::optional<std::string> key;
  std::optional<AnyValue> value;
  for (WireField& f : wire_fields(message)) {
    if (f.wire_type != WIRE_LENGTH_DELIMITED) {
      continue;
    }
    if (f.number == 1) {
      key = utf8(std::move(f.bytes));
    } else if (f.number == 2) {
      // A repeated value field replaces the earlier one, even when the later one is of an unknown
      // kind and leaves no value.
      value = read_any_value(f.bytes);
    }
  }
  // The duplicate test looks at the attributes gathered so far, so one ParsedLogRecord must be
  // passed for all attributes of a record. A key without a value is accepted and stored with an
  // empty optional.
  if (!key || key->empty() || into.attributes.count(*key) != 0) {
    throw RailEdgeError(RAIL_BAD_ATTRIBUTE);
  }
  into.attributes.emplace(std::move(*key), std::move(value));
}

// ---- fixed layouts (big-endian)

std::uint64_t be(std::string_view data, std::size_t offset, int n) {
  std::uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(data[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}
std::uint64_t be64(std::string_view d, std::size_t o) {
  return be(d, o, 8);
}
std::uint32_t be32(std::string_view d, std::size_t o) {
  return static_cast<std::uint32_t>(be(d, o, 4));
}
std::uint16_t be16(std::string_view d, std::size_t o) {
  return static_cast<std::uint16_t>(be(d, o, 2));
}

// substr shortens a range that runs past the end instead of failing, so the size must be checked
// beforehand or the hex text would come out short.
std::string hex_at(std::string_view d, std::size_t o, std::size_t n) {
  return platform::to_hex(d.substr(o, n));
}

// The lengths are given explicitly because two of these constants contain zero bytes, at which a
// view built from the bare literal would stop.
constexpr std::string_view RECORD_MAGIC{"N8R1", 4};
constexpr std::string_view CONFIRMATION_MAGIC{"N8CF1\0\0\0", 8};
constexpr std::string_view SNAPSHOT_MAGIC{"N8S1\0\0\0\0", 8};
constexpr std::string_view KIT_MAGIC{"N8K1", 4};

// ---- envelope members

[[noreturn]] void bad_envelope(const char* key) {
  throw RailEdgeError(std::string(RAIL_ENVELOPE_PREFIX) + key + RAIL_ENVELOPE_SUFFIX);
}

// The reference points into envelope, so it is valid only as long as envelope is. A member holding
// null counts as found; the type is for the caller to check.
const zeledge::Json& member(const zeledge::Json& envelope, const char* key) {
  if (!envelope.is_object()) {
    bad_envelope(key);
  }
  auto it = envelope.find(key);
  if (it == envelope.end()) {
    bad_envelope(key);
  }
  return *it;
}

std::uint64_t unsigned_member(const zeledge::Json& envelope, const char* key) {
  const zeledge::Json& v = member(envelope, key);
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  // A number stored as a signed integer is taken when it is not negative. Floating-point numbers
  // are refused even when whole, so 5.0 fails where 5 passes.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  bad_envelope(key);
}

// Unlike unsigned_member this lets a negative integer through, writing -3 as "-3", since the
// result is only used as text.
std::string decimal_member(const zeledge::Json& envelope, const char* key) {
  const zeledge::Json& v = member(envelope, key);
  if (v.is_number_unsigned()) {
    return std::to_string(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    return std::to_string(v.get<std::int64_t>());
  }
  bad_envelope(key);
}

}  // namespace

std::string encode_log_record(std::uint64_t time_unix_nano, std::uint64_t observed_unix_nano,
                              std::string_view event_name, std::string_view body,
                              const std::vector<KeyValue>& attributes) {
  std::string out;
  put_fixed64(out, 1, time_unix_nano);
  // The body is wrapped twice: a 32-byte commitment becomes a 34-byte AnyValue (key, length,
  // data), which takes 36 bytes as field 5.
  put_bytes(out, 5, any_value(AnyValue::bytes(std::string(body))));
  // Attributes are written in the order given, without sorting. Reordering them changes the bytes
  // and with them any hash taken over the record.
  for (const KeyValue& kv : attributes) {
    put_bytes(out, 6, key_value(kv.key, kv.value));
  }
  put_fixed64(out, 11, observed_unix_nano);
  put_text(out, 12, event_name);
  return out;
}

std::string encode_export_request(const std::vector<std::pair<std::string, std::string>>& resource_attributes,
                                  std::string_view log_record) {
  // Each message is built completely before its parent, because a length prefix must be known
  // before the content it precedes. The nesting is request, resource logs, scope logs, log record.
  std::string resource;
  for (const auto& [key, text] : resource_attributes) {
    put_bytes(resource, 1, key_value(key, AnyValue::text(text)));
  }
  std::string scope;
  put_text(scope, 1, RAIL_SCOPE_NAME);
  put_text(scope, 2, RAIL_SCOPE_VERSION);
  std::string scope_logs;
  put_bytes(scope_logs, 1, scope);
  put_bytes(scope_logs, 2, log_record);
  std::string resource_logs;
  put_bytes(resource_logs, 1, resource);
  put_bytes(resource_logs, 2, scope_logs);
  std::string request;
  put_bytes(request, 1, resource_logs);
  return request;
}

OutgoingBytes outgoing_bytes(const zeledge::Json& envelope, std::string_view commitment, const RailEdgeConfig& settings,
                             std::uint64_t observed_ns) {
  // Checked first because the commitment is used three times below: as hex in the record id, as a
  // byte attribute and as the record's body.
  if (commitment.size() != 32) {
    throw RailEdgeError(RAIL_COMMITMENT_LENGTH);
  }
  // Members are checked one after another, and the first bad one is named in the error, so the
  // order of these checks decides which message a caller sees.
  std::uint64_t asked_at = unsigned_member(envelope, "asked_at_ns");
  const zeledge::Json& kind = member(envelope, "kind");
  if (!kind.is_string()) {
    bad_envelope("kind");
  }
  const zeledge::Json& answered = member(envelope, "answered");
  if (!answered.is_boolean()) {
    bad_envelope("answered");
  }
  std::string local_seq = decimal_member(envelope, "local_seq");

  // The order and the texts here are part of the bytes that must rebuild exactly. With "local_seq"
  // 7 the target id is "studio.7".
  std::vector<KeyValue> attributes = {
      {"audit.record.id", AnyValue::text("studio." + platform::to_hex(commitment))},
      {"audit.actor.id", AnyValue::text(settings.actor_id)},
      {"audit.actor.type", AnyValue::text("ai_advisor")},
      {"audit.action", AnyValue::text(kind.get<std::string>())},
      {"audit.outcome", AnyValue::text(answered.get<bool>() ? "advisory" : "refused")},
      {"audit.target.id", AnyValue::text("studio." + local_seq)},
      {"studio.commitment", AnyValue::bytes(std::string(commitment))},
  };
  // Without a country the attribute is left out entirely. Setting, clearing or changing it later
  // gives other bytes for the same action, as a changed actor_id does.
  if (!settings.country.empty()) {
    attributes.push_back({"zel.country", AnyValue::text(settings.country)});
  }
  OutgoingBytes out;
  out.log_record = encode_log_record(asked_at, observed_ns, RAIL_EVENT_NAME, commitment, attributes);
  // The provider goes into the resource, outside the log record, so changing it alters the request
  // but leaves log_record the same.
  out.request = encode_export_request({{"zel.provider.id", settings.provider}, {"service.name", RAIL_SERVICE_NAME}},
                                      out.log_record);
  return out;
}

std::vector<WireField> wire_fields(std::string_view message) {
  std::vector<WireField> fields;
  Reader in(message);
  while (!in.done()) {
    std::uint64_t key = in.varint();
    WireField f;
    // Undoes put_key: 98 splits into number 12 and wire type 2.
    f.number = key >> 3;
    f.wire_type = static_cast<int>(key & 7);
    switch (f.wire_type) {
      case WIRE_VARINT:
        f.integer = in.varint();
        break;
      case WIRE_FIXED64:
        f.integer = in.little_endian(8);
        break;
      case WIRE_LENGTH_DELIMITED: {
        std::uint64_t n = in.varint();
        // Copies the bytes, so the returned fields stay valid after message is gone, and callers
        // may move them out.
        f.bytes = std::string(in.take(n));
        break;
      }
      case WIRE_FIXED32:
        f.integer = in.little_endian(4);
        break;
      default:
        // The length of such a field is not known here, so the reader cannot step over it and has
        // to give up on the whole message.
        throw RailEdgeError(RAIL_UNSUPPORTED_WIRE_TYPE + std::to_string(f.wire_type));
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

ParsedLogRecord parse_log_record(std::string_view record) {
  ParsedLogRecord out;
  // Number and wire type must both match; a known number with another wire type is passed over.
  // For the single fields a later occurrence replaces an earlier one, while attributes accumulate.
  for (WireField& f : wire_fields(record)) {
    if (f.number == 1 && f.wire_type == WIRE_FIXED64) {
      out.time_unix_nano = f.integer;
    } else if (f.number == 12 && f.wire_type == WIRE_LENGTH_DELIMITED) {
      out.event_name = utf8(std::move(f.bytes));
    } else if (f.number == 5 && f.wire_type == WIRE_LENGTH_DELIMITED) {
      out.body = read_byte_body(f.bytes);
    } else if (f.number == 6 && f.wire_type == WIRE_LENGTH_DELIMITED) {
      read_attribute(f.bytes, out);
    }
  }
  return out;
}

RecordFacts unpack_record(std::string_view r) {
  // This exact size check covers every fixed offset below, the furthest being the reserved bytes
  // 112 to 127, so it must stay ahead of all reads.
  if (r.size() != RAIL_RECORD_SIZE) {
    throw RailEdgeError(RAIL_RECORD_LENGTH);
  }
  bool reserved_zero = r.substr(112, 16).find_first_not_of('\0') == std::string_view::npos;
  RecordFacts f;
  f.seq = be64(r, 40);
  // A wrong magic, a nonzero reserved byte and sequence number 0 share one message, so the text
  // does not tell which of them failed.
  if (r.substr(0, 4) != RECORD_MAGIC || !reserved_zero || f.seq == 0) {
    throw RailEdgeError(RAIL_RECORD_NOT_N8R1);
  }
  f.flags = be32(r, 4);
  f.edge_id = hex_at(r, 8, 32);
  f.ts_event_ns = be64(r, 48);
  f.ts_recv_ns = be64(r, 56);
  f.object_id = be64(r, 64);
  f.event = be32(r, 72);
  f.country = be16(r, 76);
  f.assurance = be16(r, 78);
  f.content_hash = hex_at(r, 80, 32);
  return f;
}

// State 1 is the first name, hence the index state - 1. States 0 and 9 are outside the table and
// give "0" and "9".
std::string kit_state_name(std::uint8_t state) {
  static const char* const NAMES[] = {"SENT", "RECEIVED", "ACCEPTED", "FINAL", "PRUNED", "RESENT", "DLT_ACCEPTED"};
  if (state >= 1 && state <= 7) {
    return NAMES[state - 1];
  }
  return std::to_string(state);
}

// Checks, in order: the head, the framing (every length summed in 64 bits
// against the whole), the record, the snapshot's magic, then the kit entry,
// whose own length must fill its part exactly and hold the 111-byte head and
// the 32-byte seal id, so no read leaves the kit part.
ConfirmationFacts unpack_confirmation(std::string_view c) {
  if (c.size() < RAIL_CONFIRMATION_HEAD_SIZE) {
    throw RailEdgeError(RAIL_CONFIRMATION_TOO_SHORT);
  }
  std::uint32_t record_len = be32(c, 8);
  std::uint32_t snapshot_len = be32(c, 12);
  std::uint32_t path_len = be32(c, 16);
  std::uint32_t kit_len = be32(c, 20);
  std::uint32_t seal_len = be32(c, 24);
  // The first operand is 64 bits wide, which makes the whole sum 64-bit; in 32 bits, huge lengths
  // could wrap round to the real size. For example 28 + 128 + 144 + 96 + 147 + 64 must equal a
  // size of 607.
  std::uint64_t total =
      std::uint64_t{RAIL_CONFIRMATION_HEAD_SIZE} + record_len + snapshot_len + path_len + kit_len + seal_len;
  if (c.substr(0, 8) != CONFIRMATION_MAGIC || record_len != RAIL_RECORD_SIZE || snapshot_len != RAIL_SNAPSHOT_SIZE ||
      path_len % 32 != 0 || total != c.size()) {
    throw RailEdgeError(RAIL_CONFIRMATION_BAD_FRAMING);
  }
  std::size_t pos = RAIL_CONFIRMATION_HEAD_SIZE;
  std::string_view record = c.substr(pos, record_len);
  pos += record_len;
  std::string_view snapshot = c.substr(pos, snapshot_len);
  pos += snapshot_len;
  // The path hashes are stepped over and only counted later: 96 bytes give a path_length of 3.
  // They still enter confirmation_id, which hashes the whole input.
  pos += path_len;
  std::string_view kit = c.substr(pos, kit_len);
  pos += kit_len;
  std::string_view seal = c.substr(pos, seal_len);

  ConfirmationFacts f;
  // A bad record fails here with the record's own message, not with a confirmation message.
  f.record = unpack_record(record);
  if (snapshot.substr(0, 8) != SNAPSHOT_MAGIC) {
    throw RailEdgeError(RAIL_CONFIRMATION_BAD_SNAPSHOT);
  }
  f.snapshot_commitment = platform::sha256_hex(snapshot);
  f.period_start = be64(snapshot, 40);
  f.period_seconds = be32(snapshot, 48);
  f.record_count = be32(snapshot, 52);
  f.from_seq = be64(snapshot, 56);
  f.to_seq = be64(snapshot, 64);

  if (kit.size() < 4) {
    throw RailEdgeError(RAIL_CONFIRMATION_BAD_KIT);
  }
  // Held in 64 bits so that adding 4 to a length of 0xFFFFFFFF cannot wrap to 3. The smallest
  // accepted body is 111 + 32 = 143 bytes, making a kit part of 147.
  std::uint64_t body_len = be32(kit, 0);
  if (body_len + 4 != kit.size() || body_len < RAIL_KIT_HEAD_SIZE + RAIL_SEAL_ID_SIZE) {
    throw RailEdgeError(RAIL_CONFIRMATION_BAD_KIT);
  }
  std::string_view body = kit.substr(4);
  if (body.substr(0, 4) != KIT_MAGIC) {
    throw RailEdgeError(RAIL_CONFIRMATION_BAD_KIT);
  }
  // Offsets from here count from the body, after the 4-byte length. The root ends at byte 108,
  // inside the 111-byte head that the length check guarantees.
  f.kit_state = kit_state_name(static_cast<std::uint8_t>(body[52]));
  f.cell_generation = be64(body, 53);
  f.cell_index = be64(body, 61);
  f.cell_position = be64(body, 69);
  f.cell_root = hex_at(body, 77, 32);
  // Located from the end, because the body may be longer than 143 bytes; bytes between the head
  // and the seal id are not read.
  f.seal_id = hex_at(body, body.size() - RAIL_SEAL_ID_SIZE, RAIL_SEAL_ID_SIZE);
  // A seal length of 0 passes the framing check, and this is then the hash of empty input.
  f.seal_sha256 = platform::sha256_hex(seal);
  f.path_length = path_len / 32;
  f.bytes = c.size();
  f.confirmation_id = platform::sha256_hex(c);
  return f;
}

zeledge::Json to_json(const RecordFacts& f) {
  zeledge::Json j = zeledge::Json::object();
  j["seq"] = f.seq;
  // 64-bit values stay JSON integers, so nanosecond times keep all their digits; a consumer that
  // reads numbers as doubles would round them.
  j["edge_id"] = f.edge_id;
  j["ts_event_ns"] = f.ts_event_ns;
  j["ts_recv_ns"] = f.ts_recv_ns;
  j["object_id"] = f.object_id;
  j["event"] = f.event;
  j["country"] = f.country;
  j["assurance"] = f.assurance;
  j["content_hash"] = f.content_hash;
  j["flags"] = f.flags;
  return j;
}

zeledge::Json to_json(const ConfirmationFacts& f) {
  zeledge::Json j = zeledge::Json::object();
  j["confirmation_id"] = f.confirmation_id;
  j["bytes"] = f.bytes;
  // The record is nested as its own object through the overload above, so its "seq" stays apart
  // from the snapshot's "from_seq" and "to_seq".
  j["record"] = to_json(f.record);
  j["period_start"] = f.period_start;
  j["period_seconds"] = f.period_seconds;
  j["record_count"] = f.record_count;
  j["from_seq"] = f.from_seq;
  j["to_seq"] = f.to_seq;
  j["snapshot_commitment"] = f.snapshot_commitment;
  j["kit_state"] = f.kit_state;
  j["cell_generation"] = f.cell_generation;
  j["cell_index"] = f.cell_index;
  j["cell_position"] = f.cell_position;
  j["cell_root"] = f.cell_root;
  j["seal_id"] = f.seal_id;
  j["seal_sha256"] = f.seal_sha256;
  j["path_length"] = f.path_length;
  return j;
}

}  // namespace kavzeledge
