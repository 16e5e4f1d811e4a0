// The binary wire: fixed-size objects packed into chained, MAC-protected
// frames, the only form in which agreement material reaches the network's
// gate. Every 32-byte value here is a hash computed elsewhere and carried
// raw; only the form of bytes is judged, never their business content, and
// every malformed object or frame is refused with the one verdict
// REJECTED_STRUCTURAL. Integers are big-endian and unsigned. Pure values and
// functions, thread-safe.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {

struct Snapshot;

namespace wire {

inline constexpr std::string_view REJECTED_STRUCTURAL = "REJECTED_STRUCTURAL";

// Every refusal of the wire: code REJECTED_STRUCTURAL, the message as detail.
class WireError : public CodedError {
 public:
  explicit WireError(const std::string& detail) : CodedError(std::string(REJECTED_STRUCTURAL), detail) {}
  const char* kind() const noexcept override { return "WireError"; }
};

// Objects of a frame whose MAC did not verify were asked for as if they were
// authenticated. Not a structural refusal: the frame parsed, it is simply
// not the sender's.
class UnauthenticatedFrameError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "UnauthenticatedFrameError"; }
};

inline constexpr std::size_t COMMITMENT_SIZE = 32;
inline constexpr std::size_t FRAME_HEADER_SIZE = 118;
inline constexpr std::size_t MAC_SIZE = 16;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::uint8_t FLAG_SIGNED = 1;
inline constexpr std::uint8_t FRAME_VERSION = 2;
inline constexpr std::uint8_t FRAME_VERSION_RETIRED = 1;
inline constexpr std::uint8_t OBJECT_VERSION = 1;
inline constexpr int OBJECTS_PER_FRAME = 1000;
inline constexpr std::string_view FRAME_MAGIC = "ZF";

// Object type codes.
inline constexpr std::uint8_t RELATION_PERIOD_ATTEST = 1;
inline constexpr std::uint8_t HANDSHAKE_ATTEST = 2;
inline constexpr std::uint8_t EVENT_PAIR = 3;
inline constexpr std::uint8_t BOOK_SEAL = 4;

struct ObjectSize {
  std::uint8_t type;
  std::size_t size;
};
// Code to size of every structured object; the list is the set of known types.
inline constexpr std::array<ObjectSize, 4> OBJECT_SIZES = {{
    {RELATION_PERIOD_ATTEST, 75},
    {HANDSHAKE_ATTEST, 37},
    {EVENT_PAIR, 66},
    {BOOK_SEAL, 87},
}};
// The size of a known type; nothing for an unknown one.
std::optional<std::size_t> object_size(std::uint8_t type);
// "RELATION_PERIOD_ATTEST" ... for a known type.
std::string_view object_name(std::uint8_t type);

// Period rules.
inline constexpr std::uint8_t PERIOD_DECLARED = 0;
inline constexpr std::uint8_t PERIOD_CALENDAR_MONTH = 1;

// An integer handed to a wire field. Every integral type converts to it
// except bool, whose overload does not exist: a boolean is never a number
// on the wire. Range is checked against the field's width when an object is
// made.
class WireInt {
 public:
  constexpr WireInt() = default;
  template <std::integral T>
  requires(!std::same_as<std::remove_cv_t<T>, bool>) constexpr WireInt(T v) {  // implicit on purpose, for field lists
    if constexpr (std::is_signed_v<T>) {
      negative_ = v < 0;
    }
    magnitude_ = negative_ ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  WireInt(bool) = delete;

  constexpr bool fits(int width) const {
    return !negative_ && (width >= 64 || magnitude_ <= ((std::uint64_t{1} << width) - 1));
  }
  // Only meaningful when fits(64).
  constexpr std::uint64_t value() const { return magnitude_; }

 private:
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
};

// One relation's agreement root for one sealed period (type 1, 75 bytes).
class RelationPeriodAttest {
 public:
  static constexpr std::uint8_t TYPE = RELATION_PERIOD_ATTEST;
  static constexpr std::size_t SIZE = 75;
  struct Fields {
    std::string_view relation_ref{};  // 32 raw bytes
    WireInt period_rule{};
    WireInt period_label{};
    WireInt event_count{};
    std::string_view agreement_root{};  // 32 raw bytes
  };
  // Validates every field; throws WireError.
  explicit RelationPeriodAttest(const Fields& fields);

  const std::string& relation_ref() const { return relation_ref_; }
  std::uint8_t period_rule() const { return period_rule_; }
  std::uint32_t period_label() const { return period_label_; }
  std::uint32_t event_count() const { return event_count_; }
  const std::string& agreement_root() const { return agreement_root_; }
  std::string pack() const;
  bool operator==(const RelationPeriodAttest&) const = default;

 private:
  std::string relation_ref_;
  std::uint8_t period_rule_;
  std::uint32_t period_label_;
  std::uint32_t event_count_;
  std::string agreement_root_;
};

// Sent once per relation, when it is opened (type 2, 37 bytes).
class HandshakeAttest {
 public:
  static constexpr std::uint8_t TYPE = HANDSHAKE_ATTEST;
  static constexpr std::size_t SIZE = 37;
  struct Fields {
    std::string_view relation_ref{};  // 32 raw bytes
    WireInt chamber_band{};
    WireInt process_tag{};
  };
  explicit HandshakeAttest(const Fields& fields);

  const std::string& relation_ref() const { return relation_ref_; }
  std::uint8_t chamber_band() const { return chamber_band_; }
  std::uint16_t process_tag() const { return process_tag_; }
  std::string pack() const;
  bool operator==(const HandshakeAttest&) const = default;

 private:
  std::string relation_ref_;
  std::uint8_t chamber_band_;
  std::uint16_t process_tag_;
};

// One (event key, shared-view hash) pair: the unit of bisection through a
// period whose roots disagree (type 3, 66 bytes).
class EventPair {
 public:
  static constexpr std::uint8_t TYPE = EVENT_PAIR;
  static constexpr std::size_t SIZE = 66;
  struct Fields {
    std::string_view event_key{};         // 32 raw bytes
    std::string_view shared_view_hash{};  // 32 raw bytes
  };
  explicit EventPair(const Fields& fields);

  const std::string& event_key() const { return event_key_; }
  const std::string& shared_view_hash() const { return shared_view_hash_; }
  std::string pack() const;
  bool operator==(const EventPair&) const = default;

 private:
  std::string event_key_;
  std::string shared_view_hash_;
};

// One member's snapshot in binary (type 4, 87 bytes). The member is known
// from the session; the snapshot hash is derived, not carried.
class BookSeal {
 public:
  static constexpr std::uint8_t TYPE = BOOK_SEAL;
  static constexpr std::size_t SIZE = 87;
  struct Fields {
    WireInt seq{};
    std::string_view prev_snapshot{};  // 32 raw bytes
    std::string_view root{};           // 32 raw bytes
    WireInt record_count{};
    WireInt from_seq{};
    WireInt to_seq{};
    WireInt period_rule{};
    WireInt period_label{};
  };
  explicit BookSeal(const Fields& fields);

  std::uint32_t seq() const { return seq_; }
  const std::string& prev_snapshot() const { return prev_snapshot_; }
  const std::string& root() const { return root_; }
  std::uint32_t record_count() const { return record_count_; }
  std::uint32_t from_seq() const { return from_seq_; }
  std::uint32_t to_seq() const { return to_seq_; }
  std::uint8_t period_rule() const { return period_rule_; }
  std::uint32_t period_label() const { return period_label_; }
  std::string pack() const;
  bool operator==(const BookSeal&) const = default;

 private:
  std::uint32_t seq_;
  std::string prev_snapshot_;
  std::string root_;
  std::uint32_t record_count_;
  std::uint32_t from_seq_;
  std::uint32_t to_seq_;
  std::uint8_t period_rule_;
  std::uint32_t period_label_;
};

using WireObject = std::variant<RelationPeriodAttest, HandshakeAttest, EventPair, BookSeal>;

std::string pack(const WireObject& object);
// The one structured object the bytes hold; checks length, type, version
// and exact size in that order, then validates the fields.
WireObject unpack(std::string_view bytes);

struct PeriodFields {
  std::uint8_t rule;
  std::uint32_t label;
  bool operator==(const PeriodFields&) const = default;
};

// A period label as the edge's seal received it, in wire form: an integer or
// a text of ASCII digits is a declared period carried as its value;
// YYYY-MM-DD a declared cut carried as YYYYMMDD; YYYY-MM a calendar month
// carried as YYYYMM01. A boolean and every other text are refused, never
// cut; the value must fit 32 bits.
PeriodFields period_fields(const Json& label);
PeriodFields period_fields(std::string_view label);
PeriodFields period_fields(const char* label);

// The BookSeal of a snapshot: its fields carried unchanged, the hashes
// decoded from hex, the period through period_fields. Nothing is derived.
BookSeal book_seal_from_snapshot(const Snapshot& snapshot);

// The 118-byte frame header.
class FrameHeader {
 public:
  struct Fields {
    std::uint8_t version = FRAME_VERSION;
    bool is_signed = false;  // FLAG_SIGNED: the frame carries a signature
    WireInt edge_id{};
    WireInt session_id{};
    WireInt epoch{};
    WireInt frame_seq{};
    WireInt first_object_seq{};
    WireInt last_object_seq{};
    WireInt object_count{};
    std::string_view payload_hash{};         // 32 raw bytes
    std::string_view previous_frame_hash{};  // 32 raw bytes
    WireInt policy_profile_id{};
  };
  // Field checks, then version 2 or 1, at least one object, and
  // last - first + 1 == count (checked without wrapping).
  explicit FrameHeader(const Fields& fields);
  // Reads the first 118 bytes: length, magic, version, flags, reserved, then
  // the checks above.
  static FrameHeader parse(std::string_view bytes);
  std::string pack() const;

  std::uint8_t version() const { return version_; }
  bool is_signed() const { return signed_; }
  std::uint64_t edge_id() const { return edge_id_; }
  std::uint64_t session_id() const { return session_id_; }
  std::uint32_t epoch() const { return epoch_; }
  std::uint64_t frame_seq() const { return frame_seq_; }
  std::uint64_t first_object_seq() const { return first_object_seq_; }
  std::uint64_t last_object_seq() const { return last_object_seq_; }
  std::uint16_t object_count() const { return object_count_; }
  const std::string& payload_hash() const { return payload_hash_; }
  const std::string& previous_frame_hash() const { return previous_frame_hash_; }
  std::uint16_t policy_profile_id() const { return policy_profile_id_; }
  bool operator==(const FrameHeader&) const = default;

 private:
  std::uint8_t version_;
  bool signed_;
  std::uint64_t edge_id_;
  std::uint64_t session_id_;
  std::uint32_t epoch_;
  std::uint64_t frame_seq_;
  std::uint64_t first_object_seq_;
  std::uint64_t last_object_seq_;
  std::uint16_t object_count_;
  std::string payload_hash_;
  std::string previous_frame_hash_;
  std::uint16_t policy_profile_id_;
};

// The 32 bytes as a commitment, or WireError for any other length.
std::string commitment(std::string_view bytes);

// A function from the signed bytes to a 64-byte Ed25519 signature.
using Signer = std::function<std::string(std::string_view message)>;

// HMAC-SHA-256 with the session key over header bytes and payload, cut to
// its first 16 bytes.
std::string frame_mac(std::string_view key, std::string_view header_bytes, std::string_view payload);

// Header, payload, MAC, and the signature when the header is flagged signed.
// Refuses a payload whose hash is not the header's, a signed header without
// a signer (and a signer for an unsigned one), a payload that does not hold
// exactly object_count objects, and a signature of the wrong size.
std::string build_frame(const FrameHeader& header, std::string_view payload, std::string_view key,
                        const Signer& signer = {});

// A parsed frame. Its objects are reachable as authenticated only when the
// MAC verified with the key given to parse_frame: objects() refuses
// otherwise, so a caller cannot use them without having met the verdict.
class ParsedFrame {
 public:
  const FrameHeader& header() const { return header_; }
  bool mac_valid() const { return mac_valid_; }
  // The objects as raw slices, views into this value. Throws
  // UnauthenticatedFrameError when the MAC did not verify.
  std::vector<std::string_view> objects() const;
  // The same slices whatever the verdict, for showing what crossed.
  std::vector<std::string_view> unverified_objects() const;
  // The trailer's last 64 bytes when flagged signed; never verified here.
  const std::optional<std::string>& signature() const { return signature_; }
  // Header bytes followed by the payload: what the MAC and the signature
  // cover.
  std::string_view covered_bytes() const { return covered_; }

 private:
  friend ParsedFrame parse_frame(std::string_view frame, std::string_view key);
  ParsedFrame(FrameHeader header, std::string covered, std::vector<std::pair<std::size_t, std::size_t>> spans,
              bool mac_valid, std::optional<std::string> signature);

  FrameHeader header_;
  std::string covered_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length in covered_
  bool mac_valid_;
  std::optional<std::string> signature_;
};

// Parses one whole frame: header, object walk, trailer size, payload hash,
// then the MAC compared in constant time. A bad MAC is a verdict, not an
// error; every structural fault is a WireError.
ParsedFrame parse_frame(std::string_view frame, std::string_view key);

// SHA-256 over the frame exactly as transmitted (32 raw bytes).
std::string frame_hash(std::string_view frame);

}  // namespace wire
}  // namespace zeledge
