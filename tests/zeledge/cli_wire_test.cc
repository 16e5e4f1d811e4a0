// `zeledge wire inspect` run as the program a person would run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zeledge/framesink.h"
#include "zeledge/wire.h"

namespace zeledge {
namespace {

using testsupport::binary;
using testsupport::run;
using testsupport::TempDir;

// These tests write built frames to a temporary directory, start the zeledge binary on them and
// check its exit status and printed text. frame_of builds the bytes, the WireInspect fixture
// stores them and runs the command, and the tests look for substrings of the output. Together they
// pin three exit statuses: 0 when nothing that was checked is wrong, 1 when a MAC or signature
// fails for the given key, and 2 when the input is refused.
const std::string KEY = "inspect-session-key-0123456789ab";
const std::string SEED(32, '\x21');

// count sets both object_count and the range, which starts at 41 and ends at 40 + count, so count
// 2 gives 41..42. The payload must really hold that many objects: its hash is taken over whatever
// bytes are passed.
std::string frame_of(const std::string& payload, int count, bool is_signed, std::uint8_t version = 2) {
  std::string hash(platform::as_view(platform::sha256(payload)));
  wire::FrameHeader h({.version = version,
                       .is_signed = is_signed,
                       .edge_id = 77,
                       .session_id = 88,
                       .epoch = 2,
                       .frame_seq = 5,
                       .first_object_seq = 41,
                       .last_object_seq = 40 + count,
                       .object_count = count,
                       .payload_hash = hash,
                       .previous_frame_hash = std::string(32, '\x0f'),
                       .policy_profile_id = 6});
  return wire::build_frame(h, payload, KEY, is_signed ? ed25519_signer(SEED) : wire::Signer{});
}

class WireInspect : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, flushed and closed at the end of this statement, so the child
    // process sees the whole file. Binary mode keeps the frame bytes unchanged.
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    return dir_.file(name);
  }
  testsupport::RunResult inspect(const std::string& args) {
    return run(binary("zeledge") + " wire inspect " + args, "");
  }
  TempDir dir_;
};

TEST_F(WireInspect, ShowsHeaderObjectsMacAndSignature) {
  std::string payload = std::string(32, '\xa1') + std::string(32, '\xb2');
  std::string frame = frame_of(payload, 2, true);
  std::string path = write("frame.bin", frame);
  std::string key = write("key.hex", platform::to_hex(KEY) + "\n");
  std::string pub = platform::to_hex(platform::Ed25519::public_key(SEED));

  auto r = inspect(path + " --key-file " + key + " --public-key " + pub);
  EXPECT_EQ(r.status, 0) << r.err;
  // 262 is 118 header bytes, 64 payload bytes and 80 bytes after them, 64 of which are the Ed25519
  // signature. Plain literals are wrapped in std::string because the loop needs a braced list with
  // one element type.
  for (std::string want :
       {std::string("frame 262 B, version 2, signed checkpoint"), std::string("edge_id             77"),
        std::string("frame_seq           5"), std::string("object_seq          41..42"),
        "frame_hash          " + platform::to_hex(wire::frame_hash(frame)),
        "  41  commitment " + platform::to_hex(payload.substr(0, 32)),
        "  42  commitment " + platform::to_hex(payload.substr(32)), std::string("mac        valid"),
        std::string("signature  present, verifies with the given public key")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // The key is read to check the MAC, but its hexadecimal form must not reach the output.
  EXPECT_EQ(r.out.find(platform::to_hex(KEY)), std::string::npos);

  auto no_key = inspect(path);
  EXPECT_EQ(no_key.status, 0);
  EXPECT_NE(no_key.out.find("mac        not checked (no key file given)"), std::string::npos) << no_key.out;
  EXPECT_NE(no_key.out.find("signature  present, not verified"), std::string::npos);

  // This is valid hexadecimal, so the key file is accepted and the result is a MAC mismatch with
  // status 1, not a refusal with status 2.
  std::string other_key = write("other.hex", platform::to_hex("not the key"));
  auto wrong = inspect(path + " --key-file " + other_key);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("mac        INVALID for this key"), std::string::npos) << wrong.out;

  // KEY is 32 bytes long, so it can serve as another Ed25519 seed and give a well-formed public
  // key that did not sign the frame.
  auto wrong_signer = inspect(path + " --public-key " + platform::to_hex(platform::Ed25519::public_key(KEY)));
  EXPECT_EQ(wrong_signer.status, 1);
  EXPECT_NE(wrong_signer.out.find("DOES NOT VERIFY"), std::string::npos);
}

TEST_F(WireInspect, RetiredFramesShowTheirObjectsFieldByField) {
  // process_tag 258 is 0x0102, so reading one byte or swapping the two would print another number.
  std::string payload =
      wire::HandshakeAttest({.relation_ref = std::string(32, '\x01'), .chamber_band = 3, .process_tag = 258}).pack();
  auto r = inspect(write("v1.bin", frame_of(payload, 1, false, 1)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("version 1 (retired), unsigned"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  41  HANDSHAKE_ATTEST relation_ref=" + platform::to_hex(std::string(32, '\x01')) +
                       " chamber_band=3 process_tag=258"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("signature  none"), std::string::npos);
}

TEST_F(WireInspect, RefusalsExitTwo) {
  std::string frame = frame_of(std::string(32, '\x01'), 1, false);
  std::string flipped = frame;
  // The header takes bytes 0 to 117, so byte 120 is the third payload byte. The header stays
  // intact and the refusal is about the payload hash.
  flipped[120] ^= 1;
  // The entries below are evaluated in order, and the last one relies on it: it reuses ok.bin,
  // which the entry before it writes.
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {write("flipped.bin", flipped), "REJECTED_STRUCTURAL: payload does not match header.payload_hash"},
      {write("magic.bin", "ZG" + frame.substr(2)), "REJECTED_STRUCTURAL: not a frame: bad magic"},
      {write("short.bin", frame.substr(0, 100)), "REJECTED_STRUCTURAL: frame header is 118 B, got 100"},
      {dir_.file("missing.bin"), "cannot read the frame file"},
      {write("ok.bin", frame) + " --key-file " + write("bad.key", "secret words"),
       "the key file must hold the session key as hexadecimal text"},
      {dir_.file("ok.bin") + " --public-key abc", "--public-key must be 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto r = inspect(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("secret words"), std::string::npos);
  }
}

}  // namespace
}  // namespace zeledge
