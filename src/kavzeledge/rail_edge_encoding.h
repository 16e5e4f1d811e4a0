// The byte formats the rail edge speaks with the company's edge: the OTLP log
// export request written for each AI action (protobuf binary encoding, written
// by hand so the bytes never change: a lost outgoing file is rebuilt and
// compared by hash), a strict reader of protobuf fields and log records, and
// the readers of the edge's fixed-layout records (N8R1) and confirmations
// (N8CF1 with its N8S1 snapshot and N8K1 kit entry). Readers extract facts
// only; no signature is verified here. Every function is pure and
// thread-safe; every failure is a RailEdgeError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

// Any failure of the rail edge; the text is the whole message.
class RailEdgeError : public zeledge::Error {
 public:
  using zeledge::Error::Error;
  const char* kind() const noexcept override { return "RailEdgeError"; }
};

// Messages of the readers and the writer.
inline constexpr const char* RAIL_TRUNCATED_VARINT = "truncated varint";
inline constexpr const char* RAIL_VARINT_TOO_LONG = "varint too long";
inline constexpr const char* RAIL_TRUNCATED_FIELD = "truncated field";
inline constexpr const char* RAIL_UNSUPPORTED_WIRE_TYPE = "unsupported wire type ";  // + the number
inline constexpr const char* RAIL_BAD_ATTRIBUTE = "bad or duplicate attribute";
inline constexpr const char* RAIL_BAD_UTF8 = "invalid UTF-8 text";
inline constexpr const char* RAIL_RECORD_LENGTH = "record: 128 bytes";
inline constexpr const char* RAIL_RECORD_NOT_N8R1 = "record: not N8R1";
inline constexpr const char* RAIL_CONFIRMATION_TOO_SHORT = "confirmation: too short";
inline constexpr const char* RAIL_CONFIRMATION_BAD_FRAMING = "confirmation: bad framing";
inline constexpr const char* RAIL_CONFIRMATION_BAD_SNAPSHOT = "confirmation: bad snapshot";
inline constexpr const char* RAIL_CONFIRMATION_BAD_KIT = "confirmation: bad kit entry";
inline constexpr const char* RAIL_COMMITMENT_LENGTH = "commitment must be 32 bytes";
// "envelope: " + key + " is missing or invalid"
inline constexpr const char* RAIL_ENVELOPE_PREFIX = "envelope: ";
inline constexpr const char* RAIL_ENVELOPE_SUFFIX = " is missing or invalid";

// What every export request names. The scope version is fixed, never the
// build's version: an old action's bytes must rebuild exactly.
inline constexpr const char* RAIL_EVENT_NAME = "audit.studio.action";
inline constexpr const char* RAIL_SERVICE_NAME = "kav-studio";
inline constexpr const char* RAIL_SCOPE_NAME = "kav-studio";
inline constexpr const char* RAIL_SCOPE_VERSION = "0.3.5";

inline constexpr std::size_t RAIL_RECORD_SIZE = 128;
inline constexpr std::size_t RAIL_SNAPSHOT_SIZE = 144;
inline constexpr std::size_t RAIL_CONFIRMATION_HEAD_SIZE = 28;
inline constexpr std::size_t RAIL_KIT_HEAD_SIZE = 111;
inline constexpr std::size_t RAIL_SEAL_ID_SIZE = 32;

// The rail edge's settings (`rail-edge.json`); the rail edge loads and checks
// them. The encoder reads `provider`, `actor_id` and `country` (empty: none).
struct RailEdgeConfig {
  std::string provider;
  std::string intake_url;
  std::string read_host;  // empty when absent
  int read_port = 0;      // 0 when absent
  std::string actor_id;
  std::string country;
  double timeout_seconds = 8.0;
  std::string read_url;
  std::string ca_file;
  std::string auth_file;
  std::string connect_host;
};

// The OTLP AnyValue kinds this system writes and reads: text (field 1) or
// bytes (field 7).
struct AnyValue {
  enum class Kind { kText, kBytes };
  Kind kind = Kind::kText;
  std::string data;

  static AnyValue text(std::string value) { return {Kind::kText, std::move(value)}; }
  static AnyValue bytes(std::string value) { return {Kind::kBytes, std::move(value)}; }
  bool operator==(const AnyValue&) const = default;
};

struct KeyValue {
  std::string key;
  AnyValue value;
};

// The log record bytes: fields 1, 5, 6 (one per attribute, in the given
// order), 11 and 12, in that order. Text must be UTF-8.
std::string encode_log_record(std::uint64_t time_unix_nano, std::uint64_t observed_unix_nano,
                              std::string_view event_name, std::string_view body,
                              const std::vector<KeyValue>& attributes);

// The export request around one log record: the resource with the given text
// attributes in order, then the scope "kav-studio" "0.3.5" and the record.
std::string encode_export_request(const std::vector<std::pair<std::string, std::string>>& resource_attributes,
                                  std::string_view log_record);

struct OutgoingBytes {
  std::string request;     // the intake request's body
  std::string log_record;  // what the archive hashes
};

// The bytes of one action from its envelope (members "asked_at_ns", "kind",
// "answered", "local_seq"), its 32-byte commitment, the settings and the
// observed time. The same inputs always give the same bytes.
OutgoingBytes outgoing_bytes(const zeledge::Json& envelope, std::string_view commitment, const RailEdgeConfig& settings,
                             std::uint64_t observed_ns);

// Protobuf wire types.
inline constexpr int WIRE_VARINT = 0;
inline constexpr int WIRE_FIXED64 = 1;
inline constexpr int WIRE_LENGTH_DELIMITED = 2;
inline constexpr int WIRE_FIXED32 = 5;

struct WireField {
  std::uint64_t number = 0;
  int wire_type = 0;
  std::uint64_t integer = 0;  // varint, fixed 64 and fixed 32 values
  std::string bytes;          // length-delimited values
};

// The fields of one message in order. Fails on a truncated or over-long
// varint, a truncated field, or wire types 3, 4, 6 and 7.
std::vector<WireField> wire_fields(std::string_view message);

struct ParsedLogRecord {
  std::optional<std::string> event_name;
  std::optional<std::string> body;  // only a byte body is taken
  // Key to value; an attribute of another value kind has no value.
  std::map<std::string, std::optional<AnyValue>> attributes;
  std::optional<std::uint64_t> time_unix_nano;
};

// Reads a log record; fields of other numbers or wire types are ignored. An
// attribute without a key (proto3 cannot tell an empty key from none) or with
// a key seen before fails with RAIL_BAD_ATTRIBUTE.
ParsedLogRecord parse_log_record(std::string_view record);

struct RecordFacts {
  std::uint64_t seq = 0;
  std::string edge_id;  // hex
  std::uint64_t ts_event_ns = 0;
  std::uint64_t ts_recv_ns = 0;
  std::uint64_t object_id = 0;
  std::uint32_t event = 0;
  std::uint16_t country = 0;
  std::uint16_t assurance = 0;
  std::string content_hash;  // hex
  std::uint32_t flags = 0;
};

// Event code of a record whose blob is a log record from an intake.
inline constexpr std::uint32_t RAIL_EVENT_INTAKE_LOG = 255;

// One 128-byte edge record.
RecordFacts unpack_record(std::string_view record);

struct ConfirmationFacts {
  std::string confirmation_id;  // SHA-256 hex of the whole confirmation
  std::uint64_t bytes = 0;
  RecordFacts record;
  std::uint64_t period_start = 0;
  std::uint32_t period_seconds = 0;
  std::uint32_t record_count = 0;
  std::uint64_t from_seq = 0;
  std::uint64_t to_seq = 0;
  std::string snapshot_commitment;  // SHA-256 hex of the 144 snapshot bytes
  std::string kit_state;            // a state's name, else its number
  std::uint64_t cell_generation = 0;
  std::uint64_t cell_index = 0;
  std::uint64_t cell_position = 0;
  std::string cell_root;          // hex
  std::string seal_id;            // hex
  std::string seal_sha256;        // SHA-256 hex of the seal part
  std::uint64_t path_length = 0;  // number of 32-byte path hashes
};

// The confirmation's facts, checked in a fixed order (see the .cc).
ConfirmationFacts unpack_confirmation(std::string_view confirmation);

// "SENT" .. "DLT_ACCEPTED" for 1..7; any other state in decimal.
std::string kit_state_name(std::uint8_t state);

// The facts as JSON objects under their keys, in the order listed above.
zeledge::Json to_json(const RecordFacts& facts);
zeledge::Json to_json(const ConfirmationFacts& facts);

}  // namespace kavzeledge
