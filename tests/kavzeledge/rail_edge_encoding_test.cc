/*
 * Checks the byte formats of the rail edge: the OTLP log record and export request that are
 * written, and the fixed-layout edge records and confirmations that are read. The action tests
 * build one fixed action, encode it with outgoing_bytes() and read it back, walk it with
 * wire_fields() or compare it with pinned digests. The reader tests feed hand-made bytes and
 * compare the exact error text, so the wording of the errors is part of what is held fixed. Two
 * outside programs serve as a second opinion: a Python script for confirmations and protoc for the
 * OTLP bytes, the latter skipped where protoc is not installed.
 */
#include "kavzeledge/rail_edge_encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/run.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// Spaces are dropped so that a test can group its hex by field; the rest goes to from_hex() as it
// stands.
std::string unhex(std::string text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') {
      compact.push_back(c);
    }
  }
  return platform::from_hex(compact);
}

// Turns the outcome into text for the tables: a call that does not throw gives "OK", which matches
// none of the expected messages and so fails the case. An exception of another type is not caught
// here and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RailEdgeError& e) {
    return e.what();
  }
  return "OK";
}

// ---- one action

constexpr std::uint64_t ASKED_AT = 1766052000123456789ULL;
// Nanosecond values of this size lie beyond 2^53, where a double can no longer hold every integer.
// ASKED_AT and this value are odd, so a detour through floating point would change them and show
// in the bytes.
constexpr std::uint64_t OBSERVED = 1766052000125000001ULL;

// Holds what outgoing_bytes() needs besides the observed time. The tests change single members of
// a fresh copy before encoding it.
struct Action {
  Json envelope;
  std::string commitment;
  RailEdgeConfig settings;
};

// Everything here is fixed, so repeated calls give the same bytes. The country is the one optional
// part: left empty, it adds no attribute to the record.
Action action(bool with_country) {
  Action a;
  a.envelope = Json{{"schema", "studio-ai-action.v1"},
                    {"action_id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                    {"local_seq", 7},
                    {"actor_id", "urn:zeledge:member:acme"},
                    {"agent", "kav"},
                    {"kind", "kav.answer"},
                    {"advisory", true},
                    {"module", "faq.settlement"},
                    {"answered", true},
                    {"asked_at_ns", ASKED_AT},
                    {"question_sha256", std::string(64, 'a')},
                    {"answer_sha256", std::string(64, 'b')},
                    {"model", {{"kind", "deterministic"}}}};
  // The commitment is the 32 raw bytes of the digest, not its hex text; outgoing_bytes() refuses
  // another length.
  a.commitment = std::string(platform::as_view(platform::sha256("rail edge fixture commitment")));
  a.settings.provider = "acme-studio";
  a.settings.actor_id = "urn:zeledge:member:acme";
  if (with_country) {
    a.settings.country = "DE";
  }
  return a;
}

// The observed time is fixed too, since it is written into the record and a real clock would
// change the bytes on each run.
OutgoingBytes bytes_of(const Action& a) {
  return outgoing_bytes(a.envelope, a.commitment, a.settings, OBSERVED);
}

// Lowest byte first, as protobuf stores a fixed64: 0x0102 becomes 02 01 and six zero bytes.
std::string little_endian(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Keeps repeated fields in their order on the wire; a number that does not occur gives an empty
// vector, so at(0) on the result throws.
std::vector<WireField> only(const std::vector<WireField>& fields, std::uint64_t number) {
  std::vector<WireField> out;
  for (const WireField& f : fields) {
    if (f.number == number) {
      out.push_back(f);
    }
  }
  return out;
}

// Takes the first subfield, which holds the key because the encoder writes the key before the
// value. An attribute with no subfields makes at(0) throw.
std::string key_of(const WireField& key_value) {
  return wire_fields(key_value.bytes).at(0).bytes;
}

TEST(LogRecord, BeginsWithTheTimeAndTheCommitmentBody) {
  OutgoingBytes out = bytes_of(action(false));
  // A protobuf key byte is the field number times 8 plus the wire type. 09 is field 1 as fixed64
  // and 2A is field 5 with a length. The body is 34 bytes (0x22): 3A for field 7, the length 0x20,
  // and the 32 bytes of the commitment.
  std::string expected_prefix = unhex("09") + little_endian(ASKED_AT) + unhex("2A 22 3A 20") + action(false).commitment;
  ASSERT_GE(out.log_record.size(), expected_prefix.size());
  EXPECT_EQ(out.log_record.substr(0, expected_prefix.size()), expected_prefix);
}

// The request's nesting, walked with our own reader: provider and service
// name sit on the resource only; the record has its fields in the order 1,
// 5, 6..., 11, 12 with seven attributes, eight with a country.
TEST(ExportRequest, NestsOneRecordUnderResourceAndScope) {
  for (bool with_country : {false, true}) {
    SCOPED_TRACE(with_country);
    Action a = action(with_country);
    OutgoingBytes out = bytes_of(a);
    auto request = wire_fields(out.request);
    // One field at the top means one block of resource logs, so the request carries a single
    // record.
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].number, 1u);
    auto resource_logs = wire_fields(request[0].bytes);
    ASSERT_EQ(resource_logs.size(), 2u);
    EXPECT_EQ(resource_logs[0].number, 1u);
    EXPECT_EQ(resource_logs[1].number, 2u);

    auto resource = wire_fields(resource_logs[0].bytes);
    ASSERT_EQ(resource.size(), 2u);
    EXPECT_EQ(key_of(resource[0]), "zel.provider.id");
    EXPECT_EQ(key_of(resource[1]), "service.name");
    // Two levels down: at(1) is the attribute's value message, and its first field is the text
    // itself.
    EXPECT_EQ(wire_fields(wire_fields(resource[0].bytes).at(1).bytes).at(0).bytes, "acme-studio");
    EXPECT_EQ(wire_fields(wire_fields(resource[1].bytes).at(1).bytes).at(0).bytes, "kav-studio");

    auto scope_logs = wire_fields(resource_logs[1].bytes);
    ASSERT_EQ(scope_logs.size(), 2u);
    auto scope = wire_fields(scope_logs[0].bytes);
    ASSERT_EQ(scope.size(), 2u);
    EXPECT_EQ(scope[0].bytes, "kav-studio");
    EXPECT_EQ(scope[1].bytes, "0.3.5");
    // The record given out on its own must be byte for byte the one inside the request, or the two
    // could not stand for the same action.
    EXPECT_EQ(scope_logs[1].bytes, out.log_record);

    auto record = wire_fields(out.log_record);
    std::vector<std::uint64_t> numbers;
    std::vector<std::string> keys;
    for (const WireField& f : record) {
      numbers.push_back(f.number);
      // The attributes are the repeated field 6; their keys are collected in wire order, since the
      // order is fixed as well as the set.
      if (f.number == 6) {
        keys.push_back(key_of(f));
      }
    }
    std::vector<std::string> expected_keys = {"audit.record.id", "audit.actor.id",  "audit.actor.type", "audit.action",
                                              "audit.outcome",   "audit.target.id", "studio.commitment"};
    if (with_country) {
      expected_keys.push_back("zel.country");
    }
    EXPECT_EQ(keys, expected_keys);
    std::string order;  // the field numbers as text, for a readable failure
    for (std::uint64_t n : numbers) {
      order += std::to_string(n) + " ";
    }
    EXPECT_EQ(order, with_country ? "1 5 6 6 6 6 6 6 6 6 11 12 " : "1 5 6 6 6 6 6 6 6 11 12 ");
    // The observed time comes after the attributes because its field number is 11, and it is
    // written as eight fixed bytes rather than a varint.
    EXPECT_EQ(only(record, 11).at(0).integer, OBSERVED);
    EXPECT_EQ(only(record, 11).at(0).wire_type, WIRE_FIXED64);
  }
}

TEST(LogRecord, ReadsBackItsOwnAction) {
  Action a = action(true);
  ParsedLogRecord p = parse_log_record(bytes_of(a).log_record);
  EXPECT_EQ(p.event_name, "audit.studio.action");
  EXPECT_EQ(p.body, a.commitment);
  EXPECT_EQ(p.time_unix_nano, ASKED_AT);
  // The whole map is compared, so an extra attribute fails as surely as a missing one. The record
  // id is "studio." and the commitment in hex, the target is "studio." and local_seq 7, and the
  // outcome is "advisory" because the action was answered.
  std::map<std::string, std::optional<AnyValue>> expected = {
      {"audit.record.id", AnyValue::text("studio." + platform::to_hex(a.commitment))},
      {"audit.actor.id", AnyValue::text("urn:zeledge:member:acme")},
      {"audit.actor.type", AnyValue::text("ai_advisor")},
      {"audit.action", AnyValue::text("kav.answer")},
      {"audit.outcome", AnyValue::text("advisory")},
      {"audit.target.id", AnyValue::text("studio.7")},
      {"studio.commitment", AnyValue::bytes(a.commitment)},
      {"zel.country", AnyValue::text("DE")},
  };
  EXPECT_EQ(p.attributes, expected);
}

TEST(LogRecord, OutcomeFollowsAnswered) {
  Action a = action(false);
  // A false "answered" turns the outcome into "refused", while the action name stays whatever
  // "kind" says.
  a.envelope["answered"] = false;
  a.envelope["kind"] = "agent.answer";
  ParsedLogRecord p = parse_log_record(bytes_of(a).log_record);
  EXPECT_EQ(p.attributes.at("audit.outcome"), AnyValue::text("refused"));
  EXPECT_EQ(p.attributes.at("audit.action"), AnyValue::text("agent.answer"));
}

// The bytes never change: these digests were taken from protoc's encoding of
// the same action (see the protoc tests below); a change here breaks the
// rebuild check of every archived action.
TEST(OutgoingBytes, AreThePinnedBytes) {
  // Both shapes are pinned because the country adds an attribute and changes the enclosing
  // lengths. An edit to the fixture's times, commitment or actor changes all four digests as well;
  // the provider stands outside the record and touches the two request digests.
  OutgoingBytes without = bytes_of(action(false));
  OutgoingBytes with = bytes_of(action(true));
  EXPECT_EQ(platform::sha256_hex(without.log_record),
            "5ae6df898b13aebc91d99a5215f9fdc5ccdfec157ff0b33492ba23171c841a62");
  EXPECT_EQ(platform::sha256_hex(without.request), "2a53a873196736c5e8fa2ca79f081cc5f89aaebaf15701feda0dcd60eb40d971");
  EXPECT_EQ(platform::sha256_hex(with.log_record), "ce418b7e2366a9e9c8d5ce96d8f7fb554a30d0f58401792398734be0d0c90cd2");
  EXPECT_EQ(platform::sha256_hex(with.request), "bfe1d28b6b793bb45c882350fb2441ba7aca1c2a489b657fb9e7a795af30fcf2");
}

TEST(OutgoingBytes, RefusesAnEnvelopeItCannotWrite) {
  struct Case {
    const char* name;
    std::function<void(Action&)> change;
    const char* text;
  };
  // Types are checked strictly: the text "1" is no time, and the number 1 is no boolean. An
  // envelope that is not an object is reported as lacking asked_at_ns. The byte ff cannot occur in
  // UTF-8, so the actor is refused before it reaches the wire.
  const Case cases[] = {
      {"short commitment", [](Action& a) { a.commitment.pop_back(); }, "commitment must be 32 bytes"},
      {"no asked_at_ns", [](Action& a) { a.envelope.erase("asked_at_ns"); },
       "envelope: asked_at_ns is missing or invalid"},
      {"negative asked_at_ns", [](Action& a) { a.envelope["asked_at_ns"] = -1; },
       "envelope: asked_at_ns is missing or invalid"},
      {"text asked_at_ns", [](Action& a) { a.envelope["asked_at_ns"] = "1"; },
       "envelope: asked_at_ns is missing or invalid"},
      {"kind not text", [](Action& a) { a.envelope["kind"] = 3; }, "envelope: kind is missing or invalid"},
      {"answered not boolean", [](Action& a) { a.envelope["answered"] = 1; },
       "envelope: answered is missing or invalid"},
      {"local_seq text", [](Action& a) { a.envelope["local_seq"] = "7"; }, "envelope: local_seq is missing or invalid"},
      {"not an object", [](Action& a) { a.envelope = Json::array(); }, "envelope: asked_at_ns is missing or invalid"},
      {"actor not UTF-8", [](Action& a) { a.settings.actor_id = std::string(1, '\xff'); }, "invalid UTF-8 text"},
  };
  for (const Case& c : cases) {
    // Starts from a good action for each case, so that one change alone causes the error.
    Action a = action(true);
    c.change(a);
    EXPECT_EQ(error_of([&] { bytes_of(a); }), c.text) << c.name;
  }
}

// ---- the protobuf reader

TEST(WireFields, ReadsEveryWireType) {
  // 1: varint 150; 2: fixed64; 3: "hi"; 4: fixed32; then field 5 as the
  // largest varint, ten bytes with a last byte of 0x01.
  std::string message = unhex("08 96 01  11 0102030405060708  1A 02 6869  25 0A0B0C0D  28 FFFFFFFFFFFFFFFFFF01");
  // The keys are 08, 11, 1A, 25 and 28: fields 1 to 5 with wire types 0, 1, 2, 5 and 0. The varint
  // 96 01 is 22 + 1 * 128 = 150.
  auto f = wire_fields(message);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_EQ(f[0].wire_type, WIRE_VARINT);
  EXPECT_EQ(f[0].integer, 150u);
  EXPECT_EQ(f[1].wire_type, WIRE_FIXED64);
  // Fixed values are little-endian, so the bytes 01 to 08 read as 0x0807060504030201.
  EXPECT_EQ(f[1].integer, 0x0807060504030201ULL);
  EXPECT_EQ(f[2].wire_type, WIRE_LENGTH_DELIMITED);
  EXPECT_EQ(f[2].bytes, "hi");
  EXPECT_EQ(f[3].wire_type, WIRE_FIXED32);
  EXPECT_EQ(f[3].integer, 0x0D0C0B0Au);
  EXPECT_EQ(f[4].integer, UINT64_MAX);
  // An empty message is valid and has no fields.
  EXPECT_TRUE(wire_fields("").empty());
}

// Malformed messages, bare and inside a log record, where the reader meets
// them in a nested attribute.
TEST(WireFields, BadInputTable) {
  struct Case {
    const char* name;
    const char* hex;
    const char* text;
  };
  // A varint carries 7 bits a byte, so nine bytes give 63 bits and the tenth may add just one: 00
  // or 01 at most, with no continuation bit. The huge lengths check that the reader compares a
  // length with the bytes that remain; adding it to the position could wrap round and pass.
  const Case cases[] = {
      {"wire type 3", "0B", "unsupported wire type 3"},
      {"wire type 4", "0C", "unsupported wire type 4"},
      {"wire type 6", "0E", "unsupported wire type 6"},
      {"wire type 7", "0F", "unsupported wire type 7"},
      {"truncated key", "80", "truncated varint"},
      {"truncated value", "08 FF FF", "truncated varint"},
      {"truncated length", "0A", "truncated varint"},
      {"eleven-byte varint", "08 8080808080808080808000", "varint too long"},
      {"ten bytes, last above one", "08 FFFFFFFFFFFFFFFFFF02", "varint too long"},
      {"ten bytes, last with continuation", "08 FFFFFFFFFFFFFFFFFF81", "varint too long"},
      {"short length-delimited", "0A 05 6162", "truncated field"},
      {"length past 2^63", "0A FFFFFFFFFFFFFFFF7F 00", "truncated field"},
      {"largest length", "0A FFFFFFFFFFFFFFFFFF01", "truncated field"},
      {"short fixed64", "09 01020304050607", "truncated field"},
      {"short fixed32", "0D 010203", "truncated field"},
  };
  for (const Case& c : cases) {
    std::string bytes = unhex(c.hex);
    EXPECT_EQ(error_of([&] { wire_fields(bytes); }), c.text) << c.name;
    // The record parser must report the same text as the bare reader, without wrapping or
    // replacing it.
    EXPECT_EQ(error_of([&] { parse_log_record(bytes); }), c.text) << c.name;
    // The same fault as the value of an attribute.
    std::string key_value = unhex("0A 01 6B  12") + std::string(1, static_cast<char>(bytes.size())) + bytes;
    // 32 is the key of field 6, an attribute; its content is the key "k" (0A 01 6B) and a value
    // under 12. Single length bytes are enough because the longest case stays far below 128 bytes.
    std::string record = unhex("32") + std::string(1, static_cast<char>(key_value.size())) + key_value;
    EXPECT_EQ(error_of([&] { parse_log_record(record); }), c.text) << c.name << " nested";
  }
}

// Writes the key and the length as one byte each, which holds for field numbers up to 15 and
// values shorter than 128 bytes. Field 12 gives 12 * 8 + 2 = 98, or 0x62.
std::string field(int number, const std::string& value) {
  std::string out(1, static_cast<char>(number * 8 + 2));
  out.push_back(static_cast<char>(value.size()));
  return out + value;
}
// An attribute is field 6 with the key in field 1 and the value message in field 2, whose own
// field 1 is the text.
std::string text_attribute(const std::string& key, const std::string& text) {
  return field(6, field(1, key) + field(2, field(1, text)));
}

TEST(LogRecord, BadAttributeTable) {
  struct Case {
    const char* name;
    std::string record;
    const char* text;
  };
  // A key counts as seen even when its attribute carries no value, so the second "a" is a
  // duplicate either way. A missing key and a key of the wrong wire type are treated like an empty
  // one. The bytes c0 80 are an overlong form of NUL and ed a0 80 encodes a surrogate; both look
  // like UTF-8 but are not allowed in it.
  const Case cases[] = {
      {"duplicate key", text_attribute("a", "1") + text_attribute("b", "2") + text_attribute("a", "3"),
       "bad or duplicate attribute"},
      {"duplicate key, value of another kind", text_attribute("a", "1") + field(6, field(1, "a")),
       "bad or duplicate attribute"},
      {"missing key", field(6, field(2, field(1, "v"))), "bad or duplicate attribute"},
      {"empty key", text_attribute("", "v"), "bad or duplicate attribute"},
      {"key of the wrong wire type", field(6, unhex("08 01") + field(2, field(1, "v"))), "bad or duplicate attribute"},
      {"key not UTF-8", text_attribute("\xc0\x80", "v"), "invalid UTF-8 text"},
      {"text value not UTF-8", text_attribute("k", "\xed\xa0\x80"), "invalid UTF-8 text"},
      {"event name not UTF-8", field(12, "\xff"), "invalid UTF-8 text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { parse_log_record(c.record); }), c.text) << c.name;
  }
}

TEST(LogRecord, IgnoresWhatItDoesNotTake) {
  // The last line holds fields 23 to 26, one for each supported wire type. Their keys need two
  // bytes: B8 01 is 56 + 128 = 184, which is 23 * 8 + 0.
  std::string record =
      // field 1 as a varint, field 12 as a fixed32: wrong wire types
      unhex("08 05  65 01020304") +
      // a text body
      field(5, field(1, "text body")) +
      // an attribute whose value is an integer, another with no value
      field(6, field(1, "int") + field(2, unhex("18 2A"))) + field(6, field(1, "none")) +
      // unknown fields of every kind
      unhex("B8 01 07  C1 01 0000000000000000  CA 01 00  D5 01 00000000");
  ParsedLogRecord p = parse_log_record(record);
  // A known field with the wrong wire type reads as absent and not as an error, and so does a body
  // that is text instead of bytes.
  EXPECT_EQ(p.time_unix_nano, std::nullopt);
  EXPECT_EQ(p.event_name, std::nullopt);
  EXPECT_EQ(p.body, std::nullopt);
  // Both attributes keep their place in the map with an empty value, so a caller can tell a key
  // with an unreadable value from a key that is not there.
  ASSERT_EQ(p.attributes.size(), 2u);
  EXPECT_EQ(p.attributes.at("int"), std::nullopt);
  EXPECT_EQ(p.attributes.at("none"), std::nullopt);
}

TEST(LogRecord, EncodesAnyAttributesAndBody) {
  // The explicit length 2 keeps the NUL byte, at which a plain literal would end. The keys are not
  // sorted, which shows that the encoder accepts them in the caller's order.
  std::vector<KeyValue> attributes = {
      {"z", AnyValue::bytes(std::string("\0\x01", 2))}, {"a", AnyValue::text("é")}, {"empty", AnyValue::text("")}};
  // 300 is 2 * 128 + 44 and is written AC 02, so the encoder has to use real varint lengths and
  // cannot assume one byte.
  std::string body(300, 'x');  // a length of two varint bytes
  std::string record = encode_log_record(0, UINT64_MAX, "ev", body, attributes);
  ParsedLogRecord p = parse_log_record(record);
  // A time of 0 must be written out: protobuf writers commonly leave out zero scalars, and the
  // reader would then see no time at all.
  EXPECT_EQ(p.time_unix_nano, 0u);
  EXPECT_EQ(p.event_name, "ev");
  EXPECT_EQ(p.body, body);
  EXPECT_EQ(p.attributes.at("z"), AnyValue::bytes(std::string("\0\x01", 2)));
  EXPECT_EQ(p.attributes.at("a"), AnyValue::text("é"));
  // An empty text is still a text and must not come back as a missing value.
  EXPECT_EQ(p.attributes.at("empty"), AnyValue::text(""));
  EXPECT_EQ(only(wire_fields(record), 11).at(0).integer, UINT64_MAX);
}

// ---- fixed layouts

void put_be(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// The parts add up to 128 bytes: the hash ends at byte 112 and the last 16 are zero. Several
// values have their top bit set, so a reader that went through a signed type would give other
// numbers.
std::string edge_record(std::uint64_t seq) {
  std::string r = "N8R1";
  put_be(r, 0x80000001u, 4);             // flags
  r += std::string(32, '\x11');          // edge id
  put_be(r, seq, 8);                     // seq
  put_be(r, 0xFFFFFFFFFFFFFFFEULL, 8);   // event time
  put_be(r, 1766052000000000000ULL, 8);  // receive time
  put_be(r, 42, 8);                      // object id
  put_be(r, 255, 4);                     // event code
  put_be(r, 276, 2);                     // country
  put_be(r, 0xFFFF, 2);                  // assurance
  r += std::string(32, '\xcc');          // content hash
  r += std::string(16, '\0');
  return r;
}

TEST(EdgeRecord, ReadsEveryField) {
  // The eight bytes of this seq all differ, so a swapped or shifted read cannot give the right
  // number by chance.
  RecordFacts f = unpack_record(edge_record(0x0102030405060708ULL));
  EXPECT_EQ(f.seq, 0x0102030405060708ULL);
  EXPECT_EQ(f.flags, 0x80000001u);
  EXPECT_EQ(f.edge_id, std::string(64, '1'));
  EXPECT_EQ(f.ts_event_ns, 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(f.ts_recv_ns, 1766052000000000000ULL);
  EXPECT_EQ(f.object_id, 42u);
  EXPECT_EQ(f.event, RAIL_EVENT_INTAKE_LOG);
  EXPECT_EQ(f.country, 276);
  EXPECT_EQ(f.assurance, 0xFFFF);
  EXPECT_EQ(f.content_hash, std::string(64, 'c'));
  Json j = to_json(f);
  // The large values must appear as unsigned numbers: 0x80000001 as 2147483649 and the event time
  // as 18446744073709551614, neither of them negative or in floating point.
  EXPECT_EQ(zeledge::compact_sorted(j),
            R"({"assurance":65535,"content_hash":")" + std::string(64, 'c') + R"(","country":276,"edge_id":")" +
                std::string(64, '1') +
                R"(","event":255,"flags":2147483649,"object_id":42,"seq":72623859790382856,)"
                R"("ts_event_ns":18446744073709551614,"ts_recv_ns":1766052000000000000})");
}

TEST(EdgeRecord, BadInputTable) {
  struct Case {
    std::string name;
    std::string record;
    const char* text;
  };
  // The size is checked first and has its own message. A seq of 0 is refused with the same text as
  // a wrong magic, so sequence numbers start at 1.
  std::vector<Case> cases = {
      {"127 bytes", edge_record(1).substr(0, 127), "record: 128 bytes"},
      {"129 bytes", edge_record(1) + "x", "record: 128 bytes"},
      {"empty", "", "record: 128 bytes"},
      {"seq 0", edge_record(0), "record: not N8R1"},
      {"wrong magic", "N8R2" + edge_record(1).substr(4), "record: not N8R1"},
  };
  // Bytes 112 to 127 must be zero, and a single set byte at any of these places refuses the
  // record; reading them loosely would let two different records give the same facts.
  for (int i = 112; i < 128; ++i) {
    std::string r = edge_record(1);
    r[static_cast<std::size_t>(i)] = '\x01';
    cases.push_back({"reserved byte " + std::to_string(i), r, "record: not N8R1"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { unpack_record(c.record); }), c.text) << c.name;
  }
}

// A confirmation from its parts; each declared length can be overridden.
struct Confirmation {
  // The length is given because the magic ends in three NUL bytes, which a plain literal would
  // lose.
  std::string magic = std::string("N8CF1\0\0\0", 8);
  std::string record = edge_record(9);
  std::string snapshot;
  // Two steps of 32 bytes, so path_length is reported as 2: it counts steps, not bytes.
  std::string path = std::string(64, '\x22');
  std::string kit;
  std::string seal = "the seal part";
  // Left empty, these follow the real sizes of the parts; a set value changes what the head
  // declares but not the part itself.
  std::optional<std::uint32_t> record_len, snapshot_len, path_len, kit_len, seal_len;

  // The snapshot must come to 144 bytes: 8 + 32 + 8 + 4 + 4 + 8 + 8 + 32 + 32 + 8. Its numbers
  // agree with each other: seq 5 to 16 are 12 records, and the record above has seq 9.
  Confirmation() {
    snapshot = std::string("N8S1\0\0\0\0", 8) + std::string(32, '\x11');
    put_be(snapshot, 1766016000, 8);  // period start
    put_be(snapshot, 3600, 4);        // period length
    put_be(snapshot, 12, 4);          // record count
    put_be(snapshot, 5, 8);           // first seq
    put_be(snapshot, 16, 8);          // last seq
    snapshot += std::string(32, '\x33') + std::string(32, '\x44') + std::string(8, '\x55');
    kit = kit_entry(4, "middle");
  }

  // The entry is a 4-byte length, which does not count itself, and then the body. The body has 111
  // bytes before the middle and ends in the 32-byte seal id, so an empty middle gives 143 bytes.
  // The reader has to find the seal id from the end, since the middle varies in length.
  static std::string kit_entry(std::uint8_t state, const std::string& middle) {
    std::string body = "N8K1";
    put_be(body, 20260101, 8);
    body += std::string(32, '\x66');  // commitment
    put_be(body, 1766016001, 8);      // sent at
    body.push_back(static_cast<char>(state));
    put_be(body, 3, 8);                      // cell generation
    put_be(body, 0xFFFFFFFFFFFFFFFFULL, 8);  // cell index
    put_be(body, 77, 8);                     // cell position
    body += std::string(32, '\x77');         // cell root
    // This inner length covers the middle and the seal id together: "middle" gives 6 + 32 = 38.
    put_be(body, middle.size() + 32, 2);
    body += middle + std::string(32, '\x88');  // seal id
    std::string out;
    put_be(out, body.size(), 4);
    return out + body;
  }

  // The head is 28 bytes, the 8 of the magic and five 4-byte lengths, and the parts follow in the
  // same order without separators. The lengths alone say where a part begins.
  std::string build() const {
    std::string out = magic;
    put_be(out, record_len.value_or(static_cast<std::uint32_t>(record.size())), 4);
    put_be(out, snapshot_len.value_or(static_cast<std::uint32_t>(snapshot.size())), 4);
    put_be(out, path_len.value_or(static_cast<std::uint32_t>(path.size())), 4);
    put_be(out, kit_len.value_or(static_cast<std::uint32_t>(kit.size())), 4);
    put_be(out, seal_len.value_or(static_cast<std::uint32_t>(seal.size())), 4);
    return out + record + snapshot + path + kit + seal;
  }
};

TEST(EdgeConfirmation, ReadsItsFacts) {
  Confirmation c;
  std::string bytes = c.build();
  ConfirmationFacts f = unpack_confirmation(bytes);
  // The id is the digest of the complete bytes, so a change in a part, even in the seal that is
  // not read further, gives another confirmation.
  EXPECT_EQ(f.confirmation_id, platform::sha256_hex(bytes));
  EXPECT_EQ(f.bytes, bytes.size());
  EXPECT_EQ(f.record.seq, 9u);
  EXPECT_EQ(f.period_start, 1766016000u);
  EXPECT_EQ(f.period_seconds, 3600u);
  EXPECT_EQ(f.record_count, 12u);
  EXPECT_EQ(f.from_seq, 5u);
  EXPECT_EQ(f.to_seq, 16u);
  // The commitment is computed from the snapshot part and not taken from one of the hashes inside
  // it.
  EXPECT_EQ(f.snapshot_commitment, platform::sha256_hex(c.snapshot));
  EXPECT_EQ(f.kit_state, "FINAL");
  EXPECT_EQ(f.cell_generation, 3u);
  // All 64 bits of the cell index must survive, so it cannot pass through a signed or floating
  // type.
  EXPECT_EQ(f.cell_index, UINT64_MAX);
  EXPECT_EQ(f.cell_position, 77u);
  EXPECT_EQ(f.cell_root, std::string(64, '7'));
  EXPECT_EQ(f.seal_id, std::string(64, '8'));
  EXPECT_EQ(f.seal_sha256, platform::sha256_hex("the seal part"));
  EXPECT_EQ(f.path_length, 2u);

  Json j = to_json(f);
  // The facts are listed in this fixed order and not alphabetically, so the order in which
  // to_json() adds them is part of the check.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"confirmation_id", "bytes", "record", "period_start", "period_seconds",
                                            "record_count", "from_seq", "to_seq", "snapshot_commitment", "kit_state",
                                            "cell_generation", "cell_index", "cell_position", "cell_root", "seal_id",
                                            "seal_sha256", "path_length"}));
  EXPECT_EQ(j["record"], to_json(f.record));
}

TEST(EdgeConfirmation, SmallestKitEntryAndEmptyParts) {
  Confirmation c;
  c.kit = Confirmation::kit_entry(2, "");  // 143 bytes: head, then the seal id
  c.path.clear();
  c.seal.clear();
  // An empty path and an empty seal are valid: the path has 0 steps and the seal digest is that of
  // no bytes. Between head and seal id the entry may also have nothing.
  ConfirmationFacts f = unpack_confirmation(c.build());
  EXPECT_EQ(f.kit_state, "RECEIVED");
  EXPECT_EQ(f.seal_id, std::string(64, '8'));
  EXPECT_EQ(f.path_length, 0u);
  EXPECT_EQ(f.seal_sha256, platform::sha256_hex(""));
}

TEST(EdgeConfirmation, KitStatesByName) {
  // The states 1 to 7 have names; 0 and values from 8 up come out as their decimal number, so an
  // unknown state is still reported and does not fail the read.
  const char* names[] = {"0", "SENT", "RECEIVED", "ACCEPTED", "FINAL", "PRUNED", "RESENT", "DLT_ACCEPTED", "8", "9"};
  for (int state = 0; state <= 9; ++state) {
    Confirmation c;
    c.kit = Confirmation::kit_entry(static_cast<std::uint8_t>(state), "m");
    EXPECT_EQ(unpack_confirmation(c.build()).kit_state, names[state]);
  }
  // The largest byte must give 255 and not -1.
  EXPECT_EQ(kit_state_name(255), "255");
}

TEST(EdgeConfirmation, BadInputTable) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* text;
  };
  // Returns a function that builds a fresh confirmation, applies the change and packs it. The real
  // sizes are taken after the change, so a part that grew or shrank declares its new length unless
  // the case overrides it.
  auto with = [](std::function<void(Confirmation&)> change) {
    return [change] {
      Confirmation c;
      change(c);
      return c.build();
    };
  };
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "confirmation: too short"},
      {"27 bytes", [] { return Confirmation().build().substr(0, 27); }, "confirmation: too short"},
      {"head only", [] { return Confirmation().build().substr(0, 28); }, "confirmation: bad framing"},
      {"one byte too long", [] { return Confirmation().build() + "x"; }, "confirmation: bad framing"},
      {"one byte short",
       [] {
         // The head still declares the full lengths, so their sum is now one more than the bytes
         // present.
         std::string b = Confirmation().build();
         return b.substr(0, b.size() - 1);
       },
       "confirmation: bad framing"},
      {"wrong magic", with([](Confirmation& c) { c.magic[7] = '\x01'; }), "confirmation: bad framing"},
      {"path length 33", with([](Confirmation& c) { c.path = std::string(33, 'p'); }), "confirmation: bad framing"},
      {"record length 127", with([](Confirmation& c) { c.record.pop_back(); }), "confirmation: bad framing"},
      {"snapshot length 145", with([](Confirmation& c) { c.snapshot.push_back('\0'); }), "confirmation: bad framing"},
      // The declared lengths sum to the real size only modulo 2^32.
      {"lengths that wrap", with([](Confirmation& c) {
         // The two lengths move by 20 in opposite directions. The seal has 13 bytes, and 13 - 20
         // wraps to 4294967289, so a 32-bit sum would still match the real size. The reader has to
         // add in a wider type to notice.
         c.kit_len = static_cast<std::uint32_t>(c.kit.size() + 20);
         c.seal_len = static_cast<std::uint32_t>(c.seal.size() - 20);
       }),
       "confirmation: bad framing"},
      {"record seq 0", with([](Confirmation& c) { c.record = edge_record(0); }), "record: not N8R1"},
      {"record reserved byte", with([](Confirmation& c) { c.record[127] = '\x01'; }), "record: not N8R1"},
      {"bad snapshot magic", with([](Confirmation& c) { c.snapshot[4] = '\x01'; }), "confirmation: bad snapshot"},
      {"kit part of 3 bytes", with([](Confirmation& c) { c.kit = "\0\0\0"; }), "confirmation: bad kit entry"},
      {"kit part empty", with([](Confirmation& c) { c.kit.clear(); }), "confirmation: bad kit entry"},
      {"kit length overruns its part", with([](Confirmation& c) { c.kit[3] = static_cast<char>(c.kit[3] + 1); }),
       "confirmation: bad kit entry"},
      {"kit length overruns the buffer", with([](Confirmation& c) { c.kit.replace(0, 4, "\xff\xff\xff\xff"); }),
       "confirmation: bad kit entry"},
      {"kit length underruns its part", with([](Confirmation& c) { c.kit[3] = static_cast<char>(c.kit[3] - 1); }),
       "confirmation: bad kit entry"},
      {"kit body of 142 bytes", with([](Confirmation& c) {
         // The declared length and the part agree here (0x8e is 142), so the entry can be refused
         // for nothing but lying one byte under the minimum of 143.
         std::string k = Confirmation::kit_entry(4, "");
         c.kit = std::string("\0\0\0\x8e", 4) + k.substr(4, 142);
       }),
       "confirmation: bad kit entry"},
      {"kit body of 31 bytes", with([](Confirmation& c) {
         // With 31 bytes the body is shorter than the seal id alone; taking 32 from its size
         // without a check would wrap round.
         c.kit = std::string("\0\0\0\x1f", 4) + Confirmation::kit_entry(4, "").substr(4, 31);
       }),
       "confirmation: bad kit entry"},
      {"kit body empty", with([](Confirmation& c) { c.kit = std::string(4, '\0'); }), "confirmation: bad kit entry"},
      {"wrong kit magic", with([](Confirmation& c) { c.kit[7] = '2'; }), "confirmation: bad kit entry"},
  };
  for (const Case& c : cases) {
    // The bytes are built outside error_of(), so an error raised while packing cannot pass for one
    // from the reader.
    std::string bytes = c.bytes();
    EXPECT_EQ(error_of([&] { unpack_confirmation(bytes); }), c.text) << c.name;
  }
}

// Differential test: Python packs confirmations from the layout tables and
// computes every fact itself; ours must agree.
TEST(EdgeConfirmation, AgreesWithPythonOracle) {
  // The last argument is the number of cases the script prints, and it must match the count
  // checked at the end.
  std::string cmd =
      std::string("python3 ") + ZELEDGE_SOURCE_DIR + "/tests/kavzeledge/rail_confirmation_oracle.py 20261218 400";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string pending;
  char buf[65536];
  int cases = 0;
  bool saw_nine = false;
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    // A line can be longer than the buffer, so pieces are joined until one ends in a newline;
    // parsing earlier would meet half a JSON text.
    pending += buf;
    if (pending.back() != '\n') {
      continue;
    }
    Json c = Json::parse(pending);
    pending.clear();
    Json ours = to_json(unpack_confirmation(platform::from_hex(c["hex"].get<std::string>())));
    // Both sorted, so the comparison is of values only.
    ASSERT_EQ(zeledge::compact_sorted(ours), zeledge::compact_sorted(c["facts"])) << c["hex"];
    // The script's cases must include the state 9, which has no name, so that the fallback to a
    // number is compared as well.
    saw_nine = saw_nine || ours["kit_state"] == "9";
    ++cases;
  }
  // The exit status is known once the output has been read to its end. Without this and the count
  // below, a script that stopped early or printed nothing would pass, as the loop would just
  // compare fewer cases.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(cases, 400);
  EXPECT_TRUE(saw_nine);
}

// ---- protoc as an independent reader and writer of the OTLP definitions

// The shared folder beside the source tree; ZELEDGE_SHARED_DIR in the
// environment points elsewhere for a checkout that does not sit beside it.
std::string otlp_dir() {
  const char* shared = std::getenv("ZELEDGE_SHARED_DIR");
  return std::string(shared != nullptr ? shared : ZELEDGE_SHARED_DIR) + "/vectors/otlp";
}

bool have_protoc() {
  // The shell's "command -v" exits with 0 when the program is on the path, and its output is
  // thrown away.
  return std::system("command -v protoc >/dev/null 2>&1") == 0;
}

// This has to be a macro: GTEST_SKIP() returns from the function it stands in, so inside a helper
// it would leave the helper and the test would run on. The do-while makes it a single statement
// that takes a semicolon.
#define REQUIRE_PROTOC()                                                                           \
  do {                                                                                             \
    if (!have_protoc()) {                                                                          \
      GTEST_SKIP() << "protoc is not installed (Debian package protobuf-compiler); check not run"; \
    }                                                                                              \
  } while (0)

// protoc wants the full name of the message, package included, to know which type to encode or
// decode.
const char* REQUEST_TYPE = "opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest";

// The folder is the import root, so the .proto paths in the arguments are relative to it. The
// message goes in on standard input and comes back in the result's output.
testsupport::RunResult protoc(const std::string& args, const std::string& input) {
  return testsupport::run("protoc -I '" + otlp_dir() + "' " + args, input);
}

// Writes each byte as \x and two hex digits, printable ones too, so no byte needs an escape rule
// of its own; 0x0a becomes \x0a. The cast to unsigned matters because a negative char would index
// outside the digits.
std::string text_bytes(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += "\\x";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out + "\"";
}

// The value is a finished piece of text form, so the caller chooses between string_value and
// bytes_value. Nothing is escaped, which holds for the plain names used here.
std::string text_attribute_proto(const std::string& key, const std::string& value) {
  return "attributes { key: \"" + key + "\" value { " + value + " } }\n";
}

// The same action in protobuf text form, written field by field from the export request's layout
// rather than from our encoder.
std::string action_text(const Action& a) {
  std::string hex = platform::to_hex(a.commitment);
  // Most values are literals and not read from the action, which keeps this text independent of
  // the encoder's inputs. It therefore describes the unchanged action() fixture: the commitment
  // and the presence of a country are all it takes from its argument, and an edit there has to be
  // repeated here.
  std::ostringstream s;
  s << "resource_logs {\n"
    << "resource {\n"
    << text_attribute_proto("zel.provider.id", "string_value: \"acme-studio\"")
    << text_attribute_proto("service.name", "string_value: \"kav-studio\"") << "}\n"
    << "scope_logs {\n"
    << "scope { name: \"kav-studio\" version: \"0.3.5\" }\n"
    << "log_records {\n"
    << "time_unix_nano: " << ASKED_AT << "\n"
    << "observed_time_unix_nano: " << OBSERVED << "\n"
    << "event_name: \"audit.studio.action\"\n"
    << "body { bytes_value: " << text_bytes(a.commitment) << " }\n"
    << text_attribute_proto("audit.record.id", "string_value: \"studio." + hex + "\"")
    << text_attribute_proto("audit.actor.id", "string_value: \"urn:zeledge:member:acme\"")
    << text_attribute_proto("audit.actor.type", "string_value: \"ai_advisor\"")
    << text_attribute_proto("audit.action", "string_value: \"kav.answer\"")
    << text_attribute_proto("audit.outcome", "string_value: \"advisory\"")
    << text_attribute_proto("audit.target.id", "string_value: \"studio.7\"")
    << text_attribute_proto("studio.commitment", "bytes_value: " + text_bytes(a.commitment));
  if (!a.settings.country.empty()) {
    s << text_attribute_proto("zel.country", "string_value: \"DE\"");
  }
  // Closes the log record, the scope logs and the resource logs; the resource was closed above.
  s << "}\n}\n}\n";
  return s.str();
}

TEST(Protoc, EncodesTheSameActionToOurBytes) {
  REQUIRE_PROTOC();
  for (bool with_country : {false, true}) {
    SCOPED_TRACE(with_country);
    Action a = action(with_country);
    auto r =
        protoc("--encode=" + std::string(REQUEST_TYPE) + " opentelemetry/proto/collector/logs/v1/logs_service.proto",
               action_text(a));
    ASSERT_EQ(r.status, 0) << r.err;
    OutgoingBytes ours = bytes_of(a);
    // Compared as hex so that a mismatch can be read in the test output; the raw bytes are not
    // printable.
    EXPECT_EQ(platform::to_hex(r.out), platform::to_hex(ours.request));
  }
}

TEST(Protoc, DecodesOurBytesUnderTheirNames) {
  REQUIRE_PROTOC();
  Action a = action(true);
  auto r = protoc("--decode=" + std::string(REQUEST_TYPE) + " opentelemetry/proto/collector/logs/v1/logs_service.proto",
                  bytes_of(a).request);
  ASSERT_EQ(r.status, 0) << r.err;
  // Finding a value next to its field name shows that the number we wrote it under has that
  // meaning in the definitions, which our own reader cannot tell, as it knows numbers alone.
  for (const std::string& expected :
       {"time_unix_nano: " + std::to_string(ASKED_AT), "observed_time_unix_nano: " + std::to_string(OBSERVED),
        std::string("event_name: \"audit.studio.action\""), std::string("key: \"studio.commitment\""),
        std::string("key: \"zel.provider.id\""), std::string("string_value: \"kav-studio\""),
        std::string("name: \"kav-studio\""), std::string("version: \"0.3.5\""),
        "string_value: \"studio." + platform::to_hex(a.commitment) + "\""}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  // Every field is one of the definitions': protoc prints unknown ones by number.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto start = line.find_first_not_of(' ');
    // A field the definitions lack would begin its line with a digit, while known ones begin with
    // a letter. The cast keeps isdigit() within its allowed range.
    ASSERT_FALSE(start != std::string::npos && std::isdigit(static_cast<unsigned char>(line[start]))) << line;
  }
}

// The shape protoc --decode_raw sees: one path of field numbers per field,
// with what is under a bytes value (field 7) left out, since protoc may read
// those bytes as a message.
struct RawField {
  // The field numbers from the top down, joined by dots: "1.2.2.6.1" is the key of a record
  // attribute.
  std::string path;
  std::string value;  // for scalars, the text after ": "
};

// Follows the blocks with a stack of field numbers. For the lines "1 {", "2 {", "5: 3", "}" and
// "}" it gives the paths "1", "1.2" and "1.2.5", the last with the value "3".
std::vector<RawField> raw_shape(const std::string& text) {
  std::vector<RawField> out;
  std::vector<std::string> stack;
  int skip_depth = 0;  // inside a field 7 block
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) {
      continue;
    }
    std::string t = line.substr(start);
    if (t == "}") {
      // A brace inside a skipped block closes that block and must not touch the stack, which was
      // not pushed for it.
      if (skip_depth > 0) {
        --skip_depth;
      } else {
        stack.pop_back();
      }
      continue;
    }
    if (skip_depth > 0) {
      // Nested blocks are counted, so that the skipping ends at the brace that closes field 7 and
      // not at an inner one.
      if (t.back() == '{') {
        ++skip_depth;
      }
      continue;
    }
    std::string path;
    for (const std::string& s : stack) {
      path += s + ".";
    }
    // A text value is printed in quotes, so a line that ends in a brace can only open a block.
    if (t.back() == '{') {
      std::string number = t.substr(0, t.find(' '));
      out.push_back({path + number, ""});
      // The path of field 7 itself has just been recorded, so the shape is the same whether protoc
      // printed its bytes as a text or as a block.
      if (number == "7") {
        skip_depth = 1;
      } else {
        stack.push_back(number);
      }
    } else {
      // The field number comes first, so the first ": " is the separator even if the value
      // contains another one.
      auto colon = t.find(": ");
      out.push_back({path + t.substr(0, colon), t.substr(colon + 2)});
    }
  }
  return out;
}

TEST(Protoc, RawDecodeShowsTheNesting) {
  REQUIRE_PROTOC();
  for (bool with_country : {false, true}) {
    SCOPED_TRACE(with_country);
    Action a = action(with_country);
    auto r = testsupport::run("protoc --decode_raw", bytes_of(a).request);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<RawField> shape = raw_shape(r.out);
    std::vector<std::string> paths;
    std::vector<std::string> resource_keys, record_keys;
    for (const RawField& f : shape) {
      paths.push_back(f.path);
      // The values keep the quotes that protoc prints, which is why the expected keys below carry
      // them too.
      if (f.path == "1.1.1.1") {
        resource_keys.push_back(f.value);
      } else if (f.path == "1.2.2.6.1") {
        record_keys.push_back(f.value);
      }
    }
    std::vector<std::string> expected = {"1", "1.1"};
    // The resource has two attributes, and each gives four paths: the attribute, its key, its
    // value and the text inside the value.
    for (int i = 0; i < 2; ++i) {
      expected.insert(expected.end(), {"1.1.1", "1.1.1.1", "1.1.1.2", "1.1.1.2.1"});
    }
    expected.insert(expected.end(), {"1.2", "1.2.1", "1.2.1.1", "1.2.1.2", "1.2.2", "1.2.2.1", "1.2.2.5", "1.2.2.5.7"});
    for (std::size_t i = 0; i < (with_country ? 8u : 7u); ++i) {
      // The seventh attribute is studio.commitment, the one whose value is bytes (field 7) and not
      // text (field 1). Its position matters here, so a new attribute before it would move this
      // index.
      bool bytes_value = i == 6;
      expected.insert(expected.end(),
                      {"1.2.2.6", "1.2.2.6.1", "1.2.2.6.2", bytes_value ? "1.2.2.6.2.7" : "1.2.2.6.2.1"});
    }
    // The observed time and the event name follow the attributes, which keeps the record in the
    // order of its field numbers.
    expected.insert(expected.end(), {"1.2.2.11", "1.2.2.12"});
    EXPECT_EQ(paths, expected) << r.out;
    EXPECT_EQ(resource_keys, (std::vector<std::string>{"\"zel.provider.id\"", "\"service.name\""}));
    EXPECT_EQ(record_keys.size(), with_country ? 8u : 7u);
    for (const std::string& key : record_keys) {
      // The provider and the service name belong to the resource, and repeating them in the record
      // would change its bytes and the digests pinned above.
      EXPECT_NE(key, "\"zel.provider.id\"");
      EXPECT_NE(key, "\"service.name\"");
    }
  }
}

}  // namespace
}  // namespace kavzeledge
