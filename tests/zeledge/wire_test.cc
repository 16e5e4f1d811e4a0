// The binary wire: object and header layouts byte for byte, every refusal
// with its exact message, and frames checked against the openssl and
// sha256sum tools as independent oracles.
#include "zeledge/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/crypto.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zeledge/snapshot.h"

namespace zeledge::wire {
namespace {

using testsupport::TempDir;

// A boolean is never a number on the wire; every integral type is.
static_assert(!std::is_convertible_v<bool, WireInt>);
static_assert(std::is_convertible_v<int, WireInt> && std::is_convertible_v<std::uint64_t, WireInt> &&
              std::is_convertible_v<std::int64_t, WireInt>);

const std::string KEY = "session-key-for-these-tests-0123";
const std::string SEED(32, '\x42');

std::string raw(char c) {
  return std::string(32, c);
}

std::string sha(std::string_view data) {
  return std::string(platform::as_view(platform::sha256(data)));
}

std::string three_commitments() {
  return raw('\xa1') + raw('\xb2') + raw('\xc3');
}

FrameHeader header_for(std::string_view payload, int count, bool is_signed = false,
                       std::uint8_t version = FRAME_VERSION) {
  std::string hash = sha(payload);
  std::string zeros(32, '\0');
  return FrameHeader({.version = version,
                      .is_signed = is_signed,
                      .edge_id = 7,
                      .session_id = 9,
                      .epoch = 3,
                      .frame_seq = 1,
                      .first_object_seq = 1,
                      .last_object_seq = count,
                      .object_count = count,
                      .payload_hash = hash,
                      .previous_frame_hash = zeros,
                      .policy_profile_id = 5});
}

Signer signer() {
  return [](std::string_view m) { return platform::Ed25519::sign(SEED, m); };
}

std::string plain_frame() {
  std::string payload = three_commitments();
  return build_frame(header_for(payload, 3), payload, KEY);
}

std::string signed_frame() {
  std::string payload = three_commitments();
  return build_frame(header_for(payload, 3, true), payload, KEY, signer());
}

template <typename F>
std::string wire_refusal(F&& f) {
  try {
    f();
  } catch (const WireError& e) {
    EXPECT_EQ(e.code(), "REJECTED_STRUCTURAL");
    EXPECT_STREQ(e.kind(), "WireError");
    EXPECT_EQ(e.detail(), e.what());
    return e.detail();
  }
  return "(no refusal)";
}

TEST(WireObjects, EachPacksToItsSizeAndUnpacksToAnEqualObject) {
  std::vector<WireObject> objects = {
      RelationPeriodAttest({.relation_ref = raw('\x01'),
                            .period_rule = 1,
                            .period_label = 20260701,
                            .event_count = 14,
                            .agreement_root = raw('\x02')}),
      HandshakeAttest({.relation_ref = raw('\x03'), .chamber_band = 255, .process_tag = 65535}),
      EventPair({.event_key = raw('\x04'), .shared_view_hash = raw('\x05')}),
      BookSeal({.seq = 4294967295u,
                .prev_snapshot = raw('\x06'),
                .root = raw('\x07'),
                .record_count = 9,
                .from_seq = 10,
                .to_seq = 18,
                .period_rule = 0,
                .period_label = 3}),
  };
  for (const WireObject& o : objects) {
    std::string bytes = pack(o);
    std::uint8_t type = static_cast<std::uint8_t>(bytes[0]);
    EXPECT_EQ(bytes.size(), object_size(type).value()) << object_name(type);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(unpack(bytes), o) << object_name(type);
  }
  EXPECT_EQ(OBJECT_SIZES.size(), 4u);
  EXPECT_FALSE(object_size(5).has_value());
}

TEST(WireObjects, RelationPeriodAttestLayout) {
  RelationPeriodAttest a({.relation_ref = raw('\x01'),
                          .period_rule = 1,
                          .period_label = 0x01020304,
                          .event_count = 0x0a0b0c0d,
                          .agreement_root = raw('\x02')});
  std::string expected =
      std::string("\x01\x01", 2) + raw('\x01') + std::string("\x01\x01\x02\x03\x04\x0a\x0b\x0c\x0d", 9) + raw('\x02');
  EXPECT_EQ(a.pack(), expected);
  HandshakeAttest h({.relation_ref = raw('\x09'), .chamber_band = 7, .process_tag = 0x0102});
  EXPECT_EQ(h.pack(), std::string("\x02\x01", 2) + raw('\x09') + std::string("\x07\x01\x02", 3));
  EventPair p({.event_key = raw('\x0e'), .shared_view_hash = raw('\x0f')});
  EXPECT_EQ(p.pack(), std::string("\x03\x01", 2) + raw('\x0e') + raw('\x0f'));
}

TEST(WireObjects, BookSealOfTheSnapshotExampleByteForByte) {
  Snapshot s;
  s.member_id = "urn:zeledge:member:alpha";
  s.seq = 1;
  s.prev_snapshot = std::string(64, '1');
  s.root = std::string(32, '2') + std::string(32, '2');
  s.record_count = 3;
  s.from_seq = 0;
  s.to_seq = 2;
  s.period = "2026-07";
  std::string bytes = book_seal_from_snapshot(s).pack();
  std::string expected = std::string("\x04\x01\x00\x00\x00\x01", 6) + std::string(32, '\x11') +
                         std::string(32, '\x22') +
                         std::string("\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x02\x01\x01\x35\x27\x5d", 17);
  ASSERT_EQ(bytes.size(), 87u);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes[82], 1);
  EXPECT_EQ(bytes.substr(83), std::string("\x01\x35\x27\x5d", 4));  // 20260701
}

TEST(WireObjects, BookSealFromSnapshotRefusesWhatTheWireCannotCarry) {
  Snapshot s;
  s.seq = 4294967296;
  s.prev_snapshot = std::string(64, '0');
  s.root = std::string(64, 'a');
  s.record_count = 1;
  s.period = "2026-07";
  EXPECT_EQ(wire_refusal([&] { book_seal_from_snapshot(s); }), "seq: must be a uint32");
  s.seq = 0;
  s.root = "zz";
  EXPECT_EQ(wire_refusal([&] { book_seal_from_snapshot(s); }), "root: must be 32 raw bytes");
  s.root = std::string(64, 'a');
  s.period = "July";
  EXPECT_NE(wire_refusal([&] { book_seal_from_snapshot(s); }).find("cannot ride"), std::string::npos);
}

TEST(WireObjects, FieldValidationMessages) {
  struct Case {
    std::function<void()> make;
    const char* message;
  } cases[] = {
      {[] { RelationPeriodAttest({.relation_ref = std::string(31, 'x'), .agreement_root = raw(1)}); },
       "relation_ref: must be 32 raw bytes"},
      {[] { RelationPeriodAttest({.relation_ref = raw(1), .agreement_root = std::string(33, 'x')}); },
       "agreement_root: must be 32 raw bytes"},
      {[] { RelationPeriodAttest({.relation_ref = raw(1), .period_label = 4294967296LL, .agreement_root = raw(1)}); },
       "period_label: must be a uint32"},
      {[] { RelationPeriodAttest({.relation_ref = raw(1), .event_count = -1, .agreement_root = raw(1)}); },
       "event_count: must be a uint32"},
      {[] { RelationPeriodAttest({.relation_ref = raw(1), .period_rule = 256, .agreement_root = raw(1)}); },
       "period_rule: must be a uint8"},
      {[] { HandshakeAttest({.relation_ref = raw(1), .chamber_band = 256}); }, "chamber_band: must be a uint8"},
      {[] { HandshakeAttest({.relation_ref = raw(1), .process_tag = 65536}); }, "process_tag: must be a uint16"},
      {[] { EventPair({.event_key = raw(1), .shared_view_hash = ""}); }, "shared_view_hash: must be 32 raw bytes"},
      {[] { BookSeal({.seq = -1, .prev_snapshot = raw(1), .root = raw(1)}); }, "seq: must be a uint32"},
      {[] { BookSeal({.prev_snapshot = raw(1), .root = raw(1), .to_seq = 1LL << 40}); }, "to_seq: must be a uint32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_refusal(c.make), c.message);
  }
}

TEST(WireObjects, UnpackRefusesInOrder) {
  std::string attest = RelationPeriodAttest({.relation_ref = raw(1), .agreement_root = raw(2)}).pack();
  std::string v2 = attest;
  v2[1] = 2;
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "object shorter than its type+version header"},
      {"\x01", "object shorter than its type+version header"},
      {std::string("\x05\x01", 2) + raw(0), "unknown object_type 0x05"},
      {std::string("\x00\x01", 2), "unknown object_type 0x00"},
      {std::string("\xab\x01", 2), "unknown object_type 0xab"},
      {v2, "RELATION_PERIOD_ATTEST: unknown object_version 0x02"},
      {attest.substr(0, 74), "RELATION_PERIOD_ATTEST is 75 B, got 74"},
      {attest + "x", "RELATION_PERIOD_ATTEST is 75 B, got 76"},
      {std::string("\x04\x00", 2), "BOOK_SEAL: unknown object_version 0x00"},
      {std::string("\x02\x01", 2), "HANDSHAKE_ATTEST is 37 B, got 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_refusal([&] { unpack(c.bytes); }), c.message) << platform::to_hex(c.bytes);
  }
}

TEST(PeriodFields, AcceptedForms) {
  struct Case {
    Json label;
    PeriodFields expected;
  } cases[] = {
      {3, {0, 3}},
      {"3", {0, 3}},
      {"0", {0, 0}},
      {"007", {0, 7}},
      {"2026-07-26", {0, 20260726}},
      {"2026-07", {1, 20260701}},
      {"2026-13-99", {0, 20261399}},  // a cut is not checked against the calendar
      {4294967295LL, {0, 4294967295u}},
      {"4294967295", {0, 4294967295u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(period_fields(c.label), c.expected) << c.label.dump();
  }
  EXPECT_EQ(period_fields("2026-07"), (PeriodFields{1, 20260701}));
  EXPECT_EQ(period_fields(std::string_view("3")), (PeriodFields{0, 3}));
}

TEST(PeriodFields, RefusedForms) {
  const std::string tail =
      " cannot ride the 4-byte wire field \xe2\x80\x94 declare an integer, a YYYY-MM-DD cut, or a YYYY-MM month";
  struct Case {
    Json label;
    std::string message;
  } cases[] = {
      {true, "period label: a bool is not a period"},
      {false, "period label: a bool is not a period"},
      {"July", "period label 'July'" + tail},
      {"2026-7", "period label '2026-7'" + tail},
      {"2026-07-1", "period label '2026-07-1'" + tail},
      {" 2026-07", "period label ' 2026-07'" + tail},
      {"2026-07\n", "period label '2026-07\\n'" + tail},
      {"", "period label ''" + tail},
      {"-3", "period label '-3'" + tail},
      {"+3", "period label '+3'" + tail},
      {"\xd9\xa3", "period label '\xd9\xa3'" + tail},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {3.0, "period label 3.0" + tail},
      {nullptr, "period label None" + tail},
      {-1, "period_label: must be a uint32"},
      {4294967296LL, "period_label: must be a uint32"},
      {"4294967296", "period_label: must be a uint32"},
      {"99999999999999999999999999", "period_label: must be a uint32"},
      {parse_json("123456789012345678901234567890"), "period_label: must be a uint32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_refusal([&] { period_fields(c.label); }), c.message) << c.label.dump();
  }
}

TEST(FrameHeader, PacksEveryFieldBigEndianAtItsOffset) {
  std::string payload_hash = raw('\xee');
  std::string previous = raw('\xdd');
  FrameHeader h({.is_signed = true,
                 .edge_id = 0x0102030405060708ULL,
                 .session_id = 0x1112131415161718ULL,
                 .epoch = 0x21222324u,
                 .frame_seq = 0x3132333435363738ULL,
                 .first_object_seq = 10,
                 .last_object_seq = 12,
                 .object_count = 3,
                 .payload_hash = payload_hash,
                 .previous_frame_hash = previous,
                 .policy_profile_id = 0x4142});
  std::string expected = std::string("ZF\x02\x01", 4) + "\x01\x02\x03\x04\x05\x06\x07\x08" +
                         "\x11\x12\x13\x14\x15\x16\x17\x18" + "\x21\x22\x23\x24" + "\x31\x32\x33\x34\x35\x36\x37\x38" +
                         std::string("\x00\x00\x00\x00\x00\x00\x00\x0a", 8) +
                         std::string("\x00\x00\x00\x00\x00\x00\x00\x0c", 8) + std::string("\x00\x03", 2) +
                         payload_hash + previous + "\x41\x42" + std::string("\x00\x00", 2);
  std::string bytes = h.pack();
  ASSERT_EQ(bytes.size(), FRAME_HEADER_SIZE);
  EXPECT_EQ(platform::to_hex(bytes), platform::to_hex(expected));
  EXPECT_EQ(FrameHeader::parse(bytes), h);
  EXPECT_TRUE(FrameHeader::parse(bytes).is_signed());
}

TEST(FrameHeader, ValidationMessages) {
  std::string ok = raw(1);
  auto make = [&](WireInt first, WireInt last, WireInt count, std::uint8_t version = 2) {
    FrameHeader({.version = version,
                 .first_object_seq = first,
                 .last_object_seq = last,
                 .object_count = count,
                 .payload_hash = ok,
                 .previous_frame_hash = ok});
  };
  const char* range = "object_count does not match the first/last object sequence range";
  struct Case {
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {[&] { make(1, 2, 1); }, range},
      {[&] { make(5, 4, 1); }, range},
      // A naive last - first + 1 wraps to 2 here.
      {[&] { make(~std::uint64_t{0}, 0, 2); }, range},
      {[&] { make(0, ~std::uint64_t{0}, 0); }, "a frame with no objects is never emitted"},
      {[&] { make(1, 1, 0); }, "a frame with no objects is never emitted"},
      {[&] { make(1, 1, 1, 3); }, "unknown frame_version 0x03"},
      {[&] { make(1, 1, 1, 0); }, "unknown frame_version 0x00"},
      {[&] { make(1, 1, 65536); }, "object_count: must be a uint16"},
      {[&] { make(-1, 1, 1); }, "first_object_seq: must be a uint64"},
      {[&] { FrameHeader({.epoch = 1LL << 32, .object_count = 1, .payload_hash = ok, .previous_frame_hash = ok}); },
       "epoch: must be a uint32"},
      {[&] { FrameHeader({.object_count = 1, .payload_hash = "short", .previous_frame_hash = ok}); },
       "payload_hash: must be 32 raw bytes"},
      {[&] { FrameHeader({.object_count = 1, .payload_hash = ok, .previous_frame_hash = ""}); },
       "previous_frame_hash: must be 32 raw bytes"},
      {[&] { FrameHeader({.edge_id = -7, .object_count = 1, .payload_hash = ok, .previous_frame_hash = ok}); },
       "edge_id: must be a uint64"},
      {[&] {
         FrameHeader({.object_count = 1, .payload_hash = ok, .previous_frame_hash = ok, .policy_profile_id = 70000});
       },
       "policy_profile_id: must be a uint16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_refusal(c.f), c.message);
  }
  EXPECT_NO_THROW(make(1, 1, 1));
  EXPECT_NO_THROW(make(~std::uint64_t{0}, ~std::uint64_t{0}, 1));
  EXPECT_NO_THROW(make(1, 1, 1, 1));
}

TEST(Commitment, ExactlyThirtyTwoBytes) {
  EXPECT_EQ(commitment(raw(9)), raw(9));
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    EXPECT_EQ(wire_refusal([&] { commitment(std::string(n, 'x')); }),
              "a commitment is exactly 32 B \xe2\x80\x94 nothing else crosses the door");
  }
}

TEST(Frame, ThreeCommitmentsMakeTwoHundredThirtyBytesOrTwoNinetyFourSigned) {
  std::string frame = plain_frame();
  ASSERT_EQ(frame.size(), 230u);
  ParsedFrame p = parse_frame(frame, KEY);
  EXPECT_TRUE(p.mac_valid());
  EXPECT_EQ(p.objects(), (std::vector<std::string_view>{raw('\xa1'), raw('\xb2'), raw('\xc3')}));
  EXPECT_FALSE(p.signature().has_value());
  EXPECT_EQ(p.covered_bytes(), std::string_view(frame).substr(0, 214));
  EXPECT_EQ(frame.substr(214), frame_mac(KEY, frame.substr(0, 118), frame.substr(118, 96)));

  ParsedFrame other = parse_frame(frame, "another key");
  EXPECT_FALSE(other.mac_valid());
  EXPECT_THROW(other.objects(), UnauthenticatedFrameError);
  EXPECT_EQ(other.unverified_objects().size(), 3u);

  std::string s = signed_frame();
  ASSERT_EQ(s.size(), 294u);
  ParsedFrame ps = parse_frame(s, KEY);
  EXPECT_TRUE(ps.mac_valid());
  ASSERT_TRUE(ps.signature().has_value());
  EXPECT_EQ(*ps.signature(), s.substr(230));
  EXPECT_TRUE(platform::Ed25519::verify(platform::Ed25519::public_key(SEED), s.substr(0, 214), *ps.signature()));
  // The MAC covers header and payload only, so it is the same as unsigned
  // except for the flag bit the header carries.
  EXPECT_EQ(s.substr(214, 16), frame_mac(KEY, s.substr(0, 118), s.substr(118, 96)));
}

TEST(Frame, RetiredVersionCarriesStructuredObjects) {
  std::string a = RelationPeriodAttest({.relation_ref = raw(1), .event_count = 2, .agreement_root = raw(2)}).pack();
  std::string h = HandshakeAttest({.relation_ref = raw(1), .chamber_band = 1, .process_tag = 2}).pack();
  std::string payload = a + h;
  std::string frame = build_frame(header_for(payload, 2, false, 1), payload, KEY);
  ASSERT_EQ(frame.size(), 118u + 75 + 37 + 16);
  ParsedFrame p = parse_frame(frame, KEY);
  ASSERT_TRUE(p.mac_valid());
  auto objects = p.objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(std::get<RelationPeriodAttest>(unpack(objects[0])).event_count(), 2u);
  EXPECT_EQ(std::get<HandshakeAttest>(unpack(objects[1])).process_tag(), 2u);
}

// One corrupted frame and what parsing it must report: a message, or a
// parse with an invalid MAC.
struct Corruption {
  const char* name;
  std::function<std::string(std::string)> apply;
  const char* message;  // nullptr: parses, MAC invalid
};

std::string set_byte(std::string f, std::size_t at, char value) {
  f.replace(at, 1, 1, value);
  return f;
}

// Count and last object sequence number (both small) set together.
std::string set_count(std::string f, char count) {
  f.replace(49, 1, 1, count);
  f.replace(47, 1, 1, count);
  return f;
}

TEST(Frame, BadInputTable) {
  std::string v1_payload = RelationPeriodAttest({.relation_ref = raw(1), .agreement_root = raw(2)}).pack();
  std::string v1 = build_frame(header_for(v1_payload, 1, false, 1), v1_payload, KEY);
  Corruption cases[] = {
      {"payload byte flipped", [](std::string f) { return set_byte(f, 150, f[150] ^ 1); },
       "payload does not match header.payload_hash"},
      {"MAC byte flipped", [](std::string f) { return set_byte(f, 220, f[220] ^ 0x80); }, nullptr},
      {"edge id changed", [](std::string f) { return set_byte(f, 11, f[11] ^ 1); }, nullptr},
      {"previous frame hash changed", [](std::string f) { return set_byte(f, 90, f[90] ^ 1); }, nullptr},
      {"one byte more", [](std::string f) { return f + "x"; }, "trailer is 16 B for this frame, got 17"},
      {"one byte less", [](std::string f) { return f.substr(0, f.size() - 1); },
       "trailer is 16 B for this frame, got 15"},
      {"header cut", [](std::string f) { return f.substr(0, 117); }, "frame header is 118 B, got 117"},
      {"empty", [](std::string) { return std::string(); }, "frame header is 118 B, got 0"},
      {"magic ZG", [](std::string f) { return set_byte(f, 1, 'G'); }, "not a frame: bad magic"},
      {"version 3", [](std::string f) { return set_byte(f, 2, 3); }, "unknown frame_version 0x03"},
      {"flag bit 1", [](std::string f) { return set_byte(f, 3, 2); }, "unknown flag bits 0x02"},
      {"flag bit 7 with signed", [](std::string f) { return set_byte(f, 3, '\x81'); }, "unknown flag bits 0x81"},
      {"signed flag without signature", [](std::string f) { return set_byte(f, 3, 1); },
       "trailer is 80 B for this frame, got 16"},
      {"reserved not zero", [](std::string f) { return set_byte(f, 117, 1); }, "reserved header bytes must be zero"},
      {"count 0", [](std::string f) { return set_byte(f, 49, 0); }, "a frame with no objects is never emitted"},
      {"last/first mismatch", [](std::string f) { return set_byte(f, 47, 4); },
       "object_count does not match the first/last object sequence range"},
      {"ends inside an object", [](std::string f) { return f.substr(0, 118 + 40); }, "payload ends inside an object"},
      {"more objects than bytes", [](std::string f) { return set_count(f, 9); }, "payload ends inside an object"},
  };
  std::string good = plain_frame();
  for (const auto& c : cases) {
    std::string bad = c.apply(good);
    if (c.message == nullptr) {
      ParsedFrame p = parse_frame(bad, KEY);
      EXPECT_FALSE(p.mac_valid()) << c.name;
    } else {
      EXPECT_EQ(wire_refusal([&] { parse_frame(bad, KEY); }), c.message) << c.name;
    }
  }
  Corruption retired[] = {
      {"unknown type in payload", [](std::string f) { return set_byte(f, 118, 5); },
       "unknown object_type 0x05 in payload"},
      {"object header cut", [](std::string f) { return set_count(f, 2).substr(0, 118 + 75 + 1); },
       "payload ends inside an object header"},
      {"object cut", [](std::string f) { return f.substr(0, 118 + 70); }, "payload ends inside an object"},
  };
  for (const auto& c : retired) {
    EXPECT_EQ(wire_refusal([&] { parse_frame(c.apply(v1), KEY); }), c.message) << c.name;
  }
}

TEST(Frame, EveryPayloadByteIsHashedAndEveryMacByteChecked) {
  std::string good = plain_frame();
  for (std::size_t i = 118; i < 214; ++i) {
    EXPECT_EQ(wire_refusal([&] { parse_frame(set_byte(good, i, good[i] ^ 0x01), KEY); }),
              "payload does not match header.payload_hash")
        << i;
  }
  for (std::size_t i = 214; i < 230; ++i) {
    EXPECT_FALSE(parse_frame(set_byte(good, i, good[i] ^ 0x01), KEY).mac_valid()) << i;
  }
  // The parser does not verify a signature: a flipped one still parses.
  std::string s = signed_frame();
  ParsedFrame p = parse_frame(set_byte(s, 250, s[250] ^ 1), KEY);
  EXPECT_TRUE(p.mac_valid());
  EXPECT_FALSE(platform::Ed25519::verify(platform::Ed25519::public_key(SEED), s.substr(0, 214), *p.signature()));
}

TEST(BuildFrame, RefusesWhatItsParserWouldRefuse) {
  std::string payload = three_commitments();
  auto short_signer = [](std::string_view) { return std::string(63, 's'); };
  std::string two = payload.substr(0, 64);
  struct Case {
    const char* name;
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {"payload hash", [&] { build_frame(header_for(payload, 3), payload + "x", KEY); },
       "header.payload_hash does not match the payload"},
      {"no signer", [&] { build_frame(header_for(payload, 3, true), payload, KEY); },
       "a checkpoint frame needs a signer"},
      {"signer unsigned", [&] { build_frame(header_for(payload, 3), payload, KEY, signer()); },
       "a signer was given but the header is not marked signed"},
      {"short signature", [&] { build_frame(header_for(payload, 3, true), payload, KEY, short_signer); },
       "signature must be 64 B"},
      {"fewer commitments than the count", [&] { build_frame(header_for(two, 3), two, KEY); },
       "payload of 64 B does not hold exactly 3 objects of frame version 2"},
      {"more commitments than the count", [&] { build_frame(header_for(payload, 2), payload, KEY); },
       "payload of 96 B does not hold exactly 2 objects of frame version 2"},
      {"a ragged commitment", [&] { build_frame(header_for(payload + "x", 3), payload + "x", KEY); },
       "payload of 97 B does not hold exactly 3 objects of frame version 2"},
      {"retired frame of unknown objects", [&] { build_frame(header_for(payload, 1, false, 1), payload, KEY); },
       "payload of 96 B does not hold exactly 1 objects of frame version 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_refusal(c.f), c.message) << c.name;
  }
}

// Independent oracles: the openssl and sha256sum tools over the bytes as
// written to a file.
class FrameOracle : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view bytes) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string sh(const std::string& command) {
    auto r = testsupport::run(command, "");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }
  TempDir dir_;
};

TEST_F(FrameOracle, MacIsOpensslHmacOverTheFirst214BytesAndTheHashIsSha256sum) {
  std::string frame = plain_frame();
  std::string path = write("frame.bin", frame);
  // head cuts the first 214 bytes, so the tool reads the file's own bytes
  // (in a subshell: the runner redirects the command's own streams).
  std::string hmac =
      sh("(head -c 214 " + path + " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + platform::to_hex(KEY) + " -r)");
  EXPECT_EQ(hmac.substr(0, 32), platform::to_hex(frame.substr(214)));
  std::string sum = sh("sha256sum " + path);
  EXPECT_EQ(sum.substr(0, 64), platform::to_hex(frame_hash(frame)));
}

TEST_F(FrameOracle, SignedFrameVerifiesWithOpensslPkeyutl) {
  std::string frame = signed_frame();
  ASSERT_EQ(frame.size(), 294u);
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the key.
  std::string der = platform::from_hex("302a300506032b6570032100") + platform::Ed25519::public_key(SEED);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + platform::base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
  std::string key = write("pub.pem", pem);
  std::string msg = write("msg.bin", frame.substr(0, 214));
  std::string sig = write("sig.bin", frame.substr(230));
  std::string out =
      sh("openssl pkeyutl -verify -pubin -inkey " + key + " -rawin -in " + msg + " -sigfile " + sig + " 2>&1");
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  std::string tampered = write("tampered.bin", set_byte(frame.substr(0, 214), 120, 0));
  auto r = testsupport::run(
      "openssl pkeyutl -verify -pubin -inkey " + key + " -rawin -in " + tampered + " -sigfile " + sig, "");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(sh("sha256sum " + write("signed.bin", frame)).substr(0, 64), platform::to_hex(frame_hash(frame)));
}

}  // namespace
}  // namespace zeledge::wire
