// The frame sink against a fake gate transport, real journal files and a
// real edge with its book on disk.
#include "zeledge/framesink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/testbed.h"
#include "zeledge/wire.h"

namespace zeledge {
namespace {

using testsupport::TempDir;

// Signs nothing by itself: session() hands it to the sink and the tests pass it to parse_frame, so
// mac_valid() holds only while both use the same key.
const std::string KEY = "frame-session-key-0123456789abcd";
const std::string SEED(32, '\x5a');

// The numbers here are repeated elsewhere and must change together: 11 and 3 appear in the
// expected request ids (fx.11.3...), and FrameJournalReplay writes all four into its journal
// identity and its hand-built frames.
FrameSession session(bool with_signer = false, std::string key = KEY) {
  FrameSession s;
  s.edge_id = 11;
  s.session_id = 22;
  s.epoch = 3;
  s.policy_profile_id = 5;
  s.key = std::move(key);
  if (with_signer) {
    s.signer = ed25519_signer(SEED);
  }
  return s;
}

// Built from i alone, so a test can call snap(i) again to recompute a hash instead of keeping the
// snapshot. The root and sequence numbers vary with i, which gives each snapshot its own hash;
// prev_snapshot stays constant, so these snapshots do not form a chain of their own.
Snapshot snap(int i) {
  Snapshot s;
  s.member_id = "urn:zeledge:member:alpha";
  s.seq = i;
  s.prev_snapshot = std::string(64, '0');
  s.root = platform::sha256_hex(std::to_string(i));
  s.record_count = 1;
  s.from_seq = i;
  s.to_seq = i;
  s.period = "2026-07";
  return s;
}

// Turns the 64 hex digits of the snapshot hash into the 32 raw bytes that a frame carries as one
// object.
std::string commitment_of(const Snapshot& s) {
  return platform::from_hex(s.snapshot_hash());
}

// A fake gate: records every offer and answers as told.
struct Gate {
  // SILENT and THROW give no receipt at all. WRONG_FRAME gives one that is right except for its
  // frame number, which is one too high: frame 1 is answered with a receipt for frame 2.
  enum Mode { ADMIT, SILENT, THROW, WRONG_FRAME };
  Mode mode = ADMIT;
  std::vector<std::string> offered;
  std::int64_t next_admission = 1;

  // The returned function holds a pointer to this Gate, so the Gate must outlive the sink. It
  // reads mode on each call, which lets a test change the answer between two offers.
  FrameTransport transport() {
    return [this](std::string_view frame) -> std::optional<AdmissionReceipt> {
      // Recorded before the mode is looked at, so failed offers count in offered too.
      offered.emplace_back(frame);
      if (mode == SILENT) {
        return std::nullopt;
      }
      if (mode == THROW) {
        throw std::runtime_error("connection reset");
      }
      wire::FrameHeader h = wire::FrameHeader::parse(frame);
      std::int64_t seq = static_cast<std::int64_t>(h.frame_seq()) + (mode == WRONG_FRAME ? 1 : 0);
      // The admission number moves on only when a receipt is returned; silent and throwing offers
      // use none up.
      return AdmissionReceipt{seq, next_admission++, h.payload_hash()};
    };
  }
};

// Without a path the sink keeps its state in memory only, until a test or an edge calls
// bind_state.
FrameSinkOptions batching(int per_frame, int checkpoint_every = 16, std::optional<std::string> path = std::nullopt) {
  FrameSinkOptions o;
  o.objects_per_frame = per_frame;
  o.checkpoint_every = checkpoint_every;
  o.state_path = std::move(path);
  return o;
}

// Returns the message of a StateError, or a fixed marker when nothing was thrown, so refusal and
// success can both be compared as strings. Exceptions of other types pass through and fail the
// test. The replay helper compares against the marker text, so the two must stay equal.
template <typename F>
std::string state_refusal(F&& f) {
  try {
    f();
  } catch (const StateError& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(FrameSink, RefusesBatchingOutOfRange) {
  Gate gate;
  // Each pair breaks one limit: objects per frame must lie in 1..65535, and checkpoint_every must
  // be at least 1. The accepted pair after the loop, 65535 and 1, sits exactly on both edges.
  for (auto [per_frame, every] : {std::pair{0, 16}, std::pair{65536, 16}, std::pair{1, 0}, std::pair{-1, 1}}) {
    try {
      FrameSink sink(session(), gate.transport(), batching(per_frame, every));
      ADD_FAILURE() << per_frame << " " << every;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "invalid frame batching configuration");
    }
  }
  EXPECT_NO_THROW(FrameSink(session(), gate.transport(), batching(65535, 1)));
}

TEST(FrameSink, OneObjectPerFrameChainsEverySealAndOffersItAtOnce) {
  Gate gate;
  FrameSink sink(session(), gate.transport(), batching(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sink.send(snap(i)));
  }
  ASSERT_EQ(gate.offered.size(), 3u);
  // The first frame has no predecessor and names 32 zero bytes instead; each later one must name
  // the hash of the whole frame before it.
  std::string previous(32, '\0');
  for (int i = 0; i < 3; ++i) {
    const std::string& frame = gate.offered[static_cast<std::size_t>(i)];
    // 118 + 32 + 16 = 166 bytes for an unsigned frame, where the 32 is its single commitment.
    EXPECT_EQ(frame.size(), 118u + 32 + 16);
    wire::ParsedFrame p = wire::parse_frame(frame, KEY);
    ASSERT_TRUE(p.mac_valid());
    const wire::FrameHeader& h = p.header();
    EXPECT_EQ(h.version(), 2);
    EXPECT_EQ(h.edge_id(), 11u);
    EXPECT_EQ(h.session_id(), 22u);
    EXPECT_EQ(h.epoch(), 3u);
    EXPECT_EQ(h.policy_profile_id(), 5u);
    // Frame and object numbers both start at 1 while i starts at 0. They run in step here only
    // because each frame holds one object.
    EXPECT_EQ(h.frame_seq(), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(h.first_object_seq(), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(h.previous_frame_hash(), previous);
    EXPECT_EQ(p.objects().at(0), commitment_of(snap(i)));
    previous = wire::frame_hash(frame);
  }
  EXPECT_EQ(sink.previous_frame_hash(), previous);
  EXPECT_TRUE(sink.pending().empty());
  EXPECT_EQ(sink.admitted().size(), 3u);
  EXPECT_EQ(sink.failures(), 0);
}

TEST(FrameSink, SignsFramesOneSeventeenAndThirtyThree) {
  Gate gate;
  FrameSink sink(session(true), gate.transport(), batching(1, 16));
  // With a checkpoint every 16 frames, a frame is signed when (seq - 1) % 16 is 0. Thirty-four
  // sends reach the third checkpoint, 33, and one unsigned frame after it.
  for (int i = 0; i < 34; ++i) {
    ASSERT_TRUE(sink.send(snap(i)));
  }
  ASSERT_EQ(gate.offered.size(), 34u);
  std::string public_key = platform::Ed25519::public_key(SEED);
  std::set<std::uint64_t> signed_frames;
  for (const std::string& frame : gate.offered) {
    wire::ParsedFrame p = wire::parse_frame(frame, KEY);
    if (p.header().is_signed()) {
      signed_frames.insert(p.header().frame_seq());
      // A signature adds 64 bytes to the unsigned size. It is verified over covered_bytes() with
      // the public key derived from the same seed.
      EXPECT_EQ(frame.size(), 118u + 32 + 16 + 64);
      EXPECT_TRUE(platform::Ed25519::verify(public_key, p.covered_bytes(), *p.signature()));
    } else {
      EXPECT_EQ(frame.size(), 118u + 32 + 16);
    }
  }
  EXPECT_EQ(signed_frames, (std::set<std::uint64_t>{1, 17, 33}));
}

TEST(FrameSink, BatchesUpToObjectsPerFrameAndIsSilentWhenEmpty) {
  Gate gate;
  FrameSink sink(session(), gate.transport(), batching(3));
  // An empty queue gives no frame number and makes no offer, so a host may flush at any time.
  EXPECT_EQ(sink.flush(), std::nullopt);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(sink.send(snap(i)));
  }
  // Sends three and six each fill a batch and go out at once; the seventh object waits in the
  // queue until close() sends it as a short frame of one.
  EXPECT_EQ(gate.offered.size(), 2u);
  EXPECT_EQ(sink.queued(), 1u);
  sink.close();
  ASSERT_EQ(gate.offered.size(), 3u);
  wire::ParsedFrame last = wire::parse_frame(gate.offered[2], KEY);
  EXPECT_EQ(last.header().object_count(), 1);
  EXPECT_EQ(last.header().first_object_seq(), 7u);
  // After close() has drained the queue, flush still answers nullopt and a second close() sends
  // nothing more. This differs from release(), after which flush throws.
  EXPECT_EQ(sink.flush(), std::nullopt);
  sink.close();
  EXPECT_EQ(gate.offered.size(), 3u);
}

TEST(FrameSink, SendingOneSnapshotTwiceQueuesItOnce) {
  Gate gate;
  FrameSink sink(session(), gate.transport(), batching(2));
  EXPECT_FALSE(sink.has_snapshot(snap(0).snapshot_hash()));
  EXPECT_TRUE(sink.send(snap(0)));
  EXPECT_TRUE(sink.has_snapshot(snap(0).snapshot_hash()));
  // The repeat reports success because the snapshot is already held, but adds no object. Had it
  // been counted, the batch of two would be full and the gate would have seen a frame.
  EXPECT_TRUE(sink.send(snap(0)));
  EXPECT_EQ(sink.queued(), 1u);
  EXPECT_TRUE(gate.offered.empty());
  // emit takes a bare 32-byte commitment with no snapshot behind it. It shares the queue with
  // send, so it fills the batch that snap(0) began.
  sink.emit(std::string(32, '\x07'));
  ASSERT_EQ(gate.offered.size(), 1u);
  // The expected views point into temporary strings that last until the end of this comparison, so
  // the list cannot be moved into a variable without also keeping the strings.
  EXPECT_EQ(wire::parse_frame(gate.offered[0], KEY).objects(),
            (std::vector<std::string_view>{commitment_of(snap(0)), std::string(32, '\x07')}));
  EXPECT_THROW(sink.emit(std::string(31, 'x')), wire::WireError);
}

TEST(FrameSink, FailedOffersStayPendingUntilAResendIsAdmitted) {
  for (Gate::Mode failing : {Gate::SILENT, Gate::THROW, Gate::WRONG_FRAME}) {
    Gate gate;
    gate.mode = failing;
    FrameSink sink(session(), gate.transport(), batching(1));
    // send returns true although the offer failed: the seal is in a frame that the sink keeps for
    // later. An exception from the transport is absorbed and counted like a missing receipt.
    EXPECT_TRUE(sink.send(snap(0)));
    EXPECT_EQ(sink.pending(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(sink.failures(), 1);
    // The second frame waits behind the unadmitted first: not offered.
    EXPECT_TRUE(sink.send(snap(1)));
    EXPECT_EQ(gate.offered.size(), 1u);
    EXPECT_EQ(sink.pending(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(sink.resend_pending(), 2u);  // still failing: stops at the first
    EXPECT_EQ(gate.offered.size(), 2u);
    // Two failed offers, two failures. Sending snap(1) added none, since its frame was never
    // offered.
    EXPECT_EQ(sink.failures(), 2);

    gate.mode = Gate::ADMIT;
    EXPECT_EQ(sink.resend_pending(), 0u);
    // The four offers are frame 1 from send, frame 1 from the failed resend, then frames 1 and 2
    // once the gate admits. Admission of the first lets the same resend go on to the second.
    ASSERT_EQ(gate.offered.size(), 4u);
    EXPECT_EQ(gate.offered[2], gate.offered[0]);  // byte-identical resend
    EXPECT_EQ(sink.admitted().size(), 2u);
    // The count is a running total and a later success does not reset it.
    EXPECT_EQ(sink.failures(), 2);
  }
}

TEST(FrameSink, ReceiptRefusals) {
  Gate gate;
  // A silent gate leaves all three frames pending, so the test can hand receipts to admit()
  // itself.
  gate.mode = Gate::SILENT;
  FrameSink sink(session(), gate.transport(), batching(1));
  sink.send(snap(0));
  sink.send(snap(1));
  sink.send(snap(2));
  const std::int64_t before = sink.failures();
  // Reads the hash from the pending frame, so it must be called before that frame is admitted. The
  // table below calls it for all its rows up front, while frames 1 and 2 are still pending.
  auto hash_of = [&](std::uint64_t seq) { return wire::FrameHeader::parse(sink.pending_frame(seq)).payload_hash(); };
  // The rows share one sink and their order matters. Frame 1 is accepted with admission number 5,
  // so for frame 2 the numbers 5 and 4 are refused and 6 is accepted. A refused receipt must leave
  // the pending frame as it was, or the accepted rows would fail.
  struct Case {
    const char* name;
    AdmissionReceipt receipt;
    bool accepted;
  } cases[] = {
      {"second pending frame first", {2, 1, hash_of(2)}, false},
      {"admission number 0", {1, 0, hash_of(1)}, false},
      {"negative admission number", {1, -4, hash_of(1)}, false},
      {"another payload hash", {1, 1, hash_of(2)}, false},
      {"a short payload hash", {1, 1, "abc"}, false},
      {"frame 0", {0, 1, hash_of(1)}, false},
      {"the oldest frame", {1, 5, hash_of(1)}, true},
      {"admitted twice", {1, 6, hash_of(1)}, false},
      {"admission number not rising", {2, 5, hash_of(2)}, false},
      {"admission number falling", {2, 4, hash_of(2)}, false},
      {"the next frame", {2, 6, hash_of(2)}, true},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(sink.admit(c.receipt), c.accepted) << c.name;
    refused += c.accepted ? 0 : 1;
  }
  // Each refused receipt adds exactly one failure and an accepted one adds none. The earlier count
  // is subtracted because the silent gate had already caused a failure.
  EXPECT_EQ(sink.failures(), before + refused);
  EXPECT_EQ(sink.pending(), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(sink.admit({3, 7, hash_of(3)}));
  EXPECT_FALSE(sink.admit({4, 8, std::string(32, '\0')}));  // nothing pending
}

TEST(FrameSink, WithoutAStateFileAdmittedFramesLeaveMemory) {
  Gate gate;
  FrameSink sink(session(), gate.transport(), batching(1));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sink.send(snap(i)));
  }
  EXPECT_TRUE(sink.pending().empty());
  Json ctx = sink.snapshot_context(snap(10).snapshot_hash());
  EXPECT_EQ(ctx["status"], "admitted");
  EXPECT_FALSE(ctx.contains("frame_hex"));  // its bytes were not kept
  // snap(10) was the eleventh seal, so with one object per frame it is in frame 11 at position 0.
  // The id reads edge 11, epoch 3, frame 11, position 0, and can still be formed after the frame's
  // bytes are gone.
  EXPECT_EQ(ctx["request_id"], "fx.11.3.11.0");
}

TEST(FrameSink, SubmissionContextFollowsTheSnapshot) {
  Gate gate;
  gate.mode = Gate::SILENT;
  FrameSink sink(session(), gate.transport(), batching(2));
  const std::string h0 = snap(0).snapshot_hash();
  const std::string h1 = snap(1).snapshot_hash();
  sink.send(snap(0));
  // The object number is given on queuing, before any frame exists. Comparing the whole object
  // also shows that no frame field appears yet.
  Json queued = sink.snapshot_context(h0);
  EXPECT_EQ(queued, (Json{{"schema", "ZELEDGE_SUBMISSION_CONTEXT_V1"},
                          {"snapshot_hash", h0},
                          {"object_seq", 1},
                          {"status", "queued"}}));
  sink.send(snap(1));
  std::string frame = sink.pending_frame(1);
  std::string lineage = "fx.11.3.1";
  // The relation reference ends in the first 8 bytes of the payload hash, written as 16 hex
  // digits.
  std::string short_hash = platform::to_hex(wire::FrameHeader::parse(frame).payload_hash().substr(0, 8));
  Json pending = sink.snapshot_context(h1);
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["object_seq"], 2);
  EXPECT_EQ(pending["frame_hex"], platform::to_hex(frame));
  // Both snapshots share frame 1 and so the same lineage; the last part is the position within the
  // frame, 0 for the first and 1 for the second.
  EXPECT_EQ(pending["request_id"], lineage + ".1");
  EXPECT_EQ(pending["relation_ref"], lineage + "." + short_hash);
  EXPECT_EQ(sink.snapshot_context(h0)["request_id"], lineage + ".0");
  ASSERT_TRUE(sink.admit({1, 9, wire::FrameHeader::parse(frame).payload_hash()}));
  Json admitted = sink.snapshot_context(h0);
  EXPECT_EQ(admitted["status"], "admitted");
  EXPECT_EQ(admitted["receipt"],
            (Json{{"frame_seq", 1},
                  {"admission_seq", 9},
                  {"payload_hash", platform::to_hex(wire::FrameHeader::parse(frame).payload_hash())}}));
  EXPECT_THROW(sink.snapshot_context(snap(5).snapshot_hash()), NotFoundError);
}

TEST(FrameSinkState, ReopeningResumesTheSameChainAndKeepsNoKey) {
  TempDir dir;
  const std::string path = dir.file("book.jsonl.frames.sqlite");
  Gate gate;
  std::string previous;
  std::string admitted_frame;
  {
    // A batch size of 2 and a checkpoint every 2 frames let five sends leave one frame in each
    // state: admitted, pending, and a lone object still queued. The block ends the first sink
    // before its file is read and opened again.
    FrameSink sink(session(true), gate.transport(), batching(2, 2, path));
    sink.send(snap(0));
    sink.send(snap(1));  // frame 1, admitted
    gate.mode = Gate::SILENT;
    sink.send(snap(2));
    sink.send(snap(3));  // frame 2, pending
    sink.send(snap(4));  // queued
    previous = sink.previous_frame_hash();
    admitted_frame = gate.offered[0];
  }
  std::string file = platform::read_file(path);
  // Searches for the key both raw and as hex, since journal events store other bytes in hex form.
  EXPECT_EQ(file.find(KEY), std::string::npos);
  EXPECT_EQ(file.find(platform::to_hex(KEY)), std::string::npos);

  Gate after;
  // Frame 1 was saved with admission number 1 and receipts must keep rising, so a new gate
  // counting from 1 would have its receipt for frame 2 refused.
  after.next_admission = 100;  // the gate's numbering goes on rising
  FrameSink sink(session(true), after.transport(), batching(2, 2));
  sink.bind_state(path);
  EXPECT_EQ(sink.last_frame_seq(), 2u);
  // Only objects already placed in frames count here: two frames of two make 4, while the fifth is
  // still in the queue.
  EXPECT_EQ(sink.last_object_seq(), 4u);
  EXPECT_EQ(sink.previous_frame_hash(), previous);
  EXPECT_EQ(sink.pending(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sink.queued(), 1u);
  EXPECT_EQ(sink.admitted().size(), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(sink.has_snapshot(snap(i).snapshot_hash()));
  }
  // An admitted frame's bytes come back from the journal.
  EXPECT_EQ(sink.snapshot_context(snap(0).snapshot_hash())["frame_hex"], platform::to_hex(admitted_frame));
  EXPECT_EQ(sink.resend_pending(), 0u);
  // The pending frame is offered again from the saved bytes, identical to the second offer made
  // before the reopen.
  EXPECT_EQ(after.offered.at(0), gate.offered.at(1));
  ASSERT_EQ(sink.flush(), std::optional<std::uint64_t>(3));
  wire::ParsedFrame third = wire::parse_frame(after.offered.at(1), KEY);
  EXPECT_EQ(third.header().previous_frame_hash(), previous);
  EXPECT_TRUE(third.header().is_signed());  // frame 3 with checkpoint_every 2
  sink.release();
  // A released sink answers in two ways: flush throws, while send only returns false.
  EXPECT_EQ(state_refusal([&] { sink.flush(); }), "frame sink is closed");
  EXPECT_FALSE(sink.send(snap(9)));
}

TEST(FrameSinkState, ReopeningWithAnotherSessionOrConfigurationIsRefused) {
  TempDir dir;
  const std::string path = dir.file("frames.sqlite");
  Gate gate;
  { FrameSink sink(session(), gate.transport(), batching(2, 16, path)); }
  FrameSession other_epoch = session();
  other_epoch.epoch = 4;
  // Each row differs from the session and options that created the journal in one respect, so no
  // single field can drop out of the identity check unnoticed.
  struct Case {
    const char* name;
    FrameSession session;
    FrameSinkOptions options;
  } cases[] = {
      {"another key", session(false, "another key"), batching(2, 16, path)},
      {"another epoch", other_epoch, batching(2, 16, path)},
      {"a signer now", session(true), batching(2, 16, path)},
      {"another batch size", session(), batching(3, 16, path)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_refusal([&] { FrameSink sink(c.session, gate.transport(), c.options); }),
              "cannot open local evidence state: StateError")
        << c.name;
  }
  // The original session still opens the journal, which shows that the refused attempts left it
  // usable.
  EXPECT_NO_THROW(FrameSink(session(), gate.transport(), batching(2, 16, path)));
}

TEST(FrameSinkState, DurabilityCannotBeAttachedAfterVolatileSending) {
  TempDir dir;
  Gate gate;
  FrameSink sink(session(), gate.transport(), batching(2));
  ASSERT_TRUE(sink.send(snap(0)));
  // One seal is already queued in memory and would be absent from the new journal, so binding is
  // refused. The refusal also closes the sink: send then returns false and counts a failure, and
  // emit throws.
  EXPECT_EQ(state_refusal([&] { sink.bind_state(dir.file("late.sqlite")); }),
            "cannot attach durability after volatile sending has begun");
  EXPECT_TRUE(sink.is_closed());
  const std::int64_t failures = sink.failures();
  EXPECT_FALSE(sink.send(snap(1)));
  EXPECT_EQ(sink.failures(), failures + 1);
  EXPECT_EQ(state_refusal([&] { sink.emit(std::string(32, 'x')); }), "frame sink is closed");
}

// Journals written by hand with the sink's identity, each wrong in one way.
class FrameJournalReplay : public ::testing::Test {
 protected:
  // Must agree with session() and with batching(2) as used in replay(). If a field differed, the
  // journal would be refused for its identity and the rows would no longer test the events.
  Json identity() const {
    return Json{{"schema", "ZELEDGE_FRAME_CUSTODY_V1"},
                {"edge_id", 11},
                {"session_id", 22},
                {"epoch", 3},
                {"policy_profile_id", 5},
                {"key_digest", platform::sha256_hex(KEY)},
                {"checkpoint_signer", false},
                {"objects_per_frame", 2},
                {"checkpoint_every", 16}};
  }
  // The source is Json rather than a string so that a row can pass null. For an event that names a
  // snapshot, the source must equal the commitment, as queue_of does.
  static Json queue(const std::string& commitment_hex, Json source) {
    return Json{{"kind", "queue"}, {"commitment", commitment_hex}, {"snapshot_hash", std::move(source)}};
  }
  static Json queue_of(int i) { return queue(snap(i).snapshot_hash(), snap(i).snapshot_hash()); }
  // A frame as the sink would build it, with one field changed on demand.
  static std::string frame(std::vector<int> snaps, std::uint64_t seq = 1, bool is_signed = false, std::string key = KEY,
                           std::string previous = std::string(32, '\0'), std::uint64_t first = 1) {
    // The payload is the commitments joined in the order given, so {1, 0} makes a well-formed
    // frame that does not match a queue of 0 then 1.
    std::string payload;
    for (int i : snaps) {
      payload += commitment_of(snap(i));
    }
    std::string hash(platform::as_view(platform::sha256(payload)));
    // The last object number is first + count - 1: two snapshots from 1 end at 2, and from 2 end
    // at 3. The header therefore stays consistent in itself even when a row moves first to break
    // the match with the queue.
    wire::FrameHeader h({.is_signed = is_signed,
                         .edge_id = 11,
                         .session_id = 22,
                         .epoch = 3,
                         .frame_seq = seq,
                         .first_object_seq = first,
                         .last_object_seq = first + snaps.size() - 1,
                         .object_count = snaps.size(),
                         .payload_hash = hash,
                         .previous_frame_hash = previous,
                         .policy_profile_id = 5});
    wire::Signer signer;
    if (is_signed) {
      signer = ed25519_signer(SEED);
    }
    return wire::build_frame(h, payload, key, signer);
  }
  static Json frame_event(const std::string& bytes) {
    return Json{{"kind", "frame"}, {"bytes", platform::to_hex(bytes)}};
  }
  std::string replay(const std::vector<Json>& events) {
    TempDir dir;
    std::string path = dir.file("frames.sqlite");
    {
      // The inner block closes the journal before the sink opens the same file. append stores the
      // events as given, so the faults are found only when the sink replays them.
      Journal j(path, identity());
      for (const Json& e : events) {
        j.append(e);
      }
    }
    Gate gate;
    FrameSink sink(session(), gate.transport(), batching(2));
    std::string text = state_refusal([&] { sink.bind_state(path); });
    if (text != "(no refusal)") {
      // A sink that refused its journal must not go on sending from a half-loaded state.
      EXPECT_TRUE(sink.is_closed());
    }
    return text;
  }
};

TEST_F(FrameJournalReplay, EveryCheckWithItsMessage) {
  const std::string enqueue = "invalid or duplicated snapshot enqueue";
  const std::string bad_frame = "saved frame does not match its queue/session/chain";
  const std::string bad_admit = "saved admission does not match its frame";
  std::string f1 = frame({0, 1});
  std::string hash1 = platform::to_hex(wire::FrameHeader::parse(f1).payload_hash());
  // The numbers are taken as Json so that a row can pass true, which must be refused even though
  // it would convert to 1.
  auto admit = [&](Json frame_seq, Json admission, std::string hash) {
    return Json{{"kind", "admit"}, {"frame_seq", frame_seq}, {"admission_seq", admission}, {"payload_hash", hash}};
  };
  // In each refused row only the last event is wrong and those before it are valid, so the message
  // belongs to that event. The good journal comes first to show that the hand-built events are
  // accepted when nothing is changed. A commitment of 62 hex digits is 31 bytes, one short.
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::string message;
  } cases[] = {
      {"a good journal", {queue_of(0), queue_of(1), frame_event(f1), admit(1, 1, hash1)}, "(no refusal)"},
      {"a commitment that is not hex", {queue("zz", nullptr)}, enqueue},
      {"a short commitment", {queue(std::string(62, 'a'), nullptr)}, enqueue},
      {"a source that is not the commitment", {queue(snap(0).snapshot_hash(), snap(1).snapshot_hash())}, enqueue},
      {"a snapshot queued twice", {queue_of(0), queue_of(0)}, enqueue},
      {"a queue event without a source", {Json{{"kind", "queue"}, {"commitment", snap(0).snapshot_hash()}}}, enqueue},
      {"a frame under another key", {queue_of(0), queue_of(1), frame_event(frame({0, 1}, 1, false, "x"))}, bad_frame},
      {"a frame of other commitments", {queue_of(0), queue_of(1), frame_event(frame({1, 0}))}, bad_frame},
      {"a frame ahead of its queue", {queue_of(0), frame_event(f1)}, bad_frame},
      {"a frame out of sequence", {queue_of(0), queue_of(1), frame_event(frame({0, 1}, 2))}, bad_frame},
      {"a frame off the chain",
       {queue_of(0), queue_of(1), frame_event(frame({0, 1}, 1, false, KEY, std::string(32, '\x01')))},
       bad_frame},
      {"a frame that skips objects",
       {queue_of(0), queue_of(1), frame_event(frame({0, 1}, 1, false, KEY, std::string(32, '\0'), 2))},
       bad_frame},
      {"a signed frame without a signer", {queue_of(0), queue_of(1), frame_event(frame({0, 1}, 1, true))}, bad_frame},
      {"a frame that is not a frame", {queue_of(0), Json{{"kind", "frame"}, {"bytes", "5a46"}}}, bad_frame},
      {"an admission before its frame", {queue_of(0), queue_of(1), admit(1, 1, hash1)}, bad_admit},
      {"an admission with a bool", {queue_of(0), queue_of(1), frame_event(f1), admit(true, 1, hash1)}, bad_admit},
      {"an admission numbered 0", {queue_of(0), queue_of(1), frame_event(f1), admit(1, 0, hash1)}, bad_admit},
      {"an admission of another payload",
       {queue_of(0), queue_of(1), frame_event(f1), admit(1, 1, std::string(64, '0'))},
       bad_admit},
      {"an unknown event", {Json{{"kind", "heartbeat"}}}, "unknown frame custody event"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay(c.events), c.message) << c.name;
  }
}

// A real edge with its book on disk, sending through the frame sink.
class EdgeWithFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<MemberRegistry>();
    registry_->register_member(Member(BUYER, "Buyer d.o.o.", "HR", "SAP-S4HANA"));
    registry_->register_member(Member(SELLER, "Seller d.o.o.", "HR", "SAP-S4HANA"));
  }
  // The sink arrives without a state path and the edge binds it to a journal beside the book,
  // named after the book with .frames.sqlite added. Since dir_ lives as long as the test, a second
  // call finds the same book and journal.
  std::unique_ptr<ZELedge> open(std::shared_ptr<FrameSink> sink) {
    EdgeOptions options;
    options.book_path = dir_.file("book.jsonl");
    options.sink = std::move(sink);
    return std::make_unique<ZELedge>(
        BUYER, registry_, std::make_shared<adapters::ErpAdapter>(adapters::adapter_for("SAP-S4HANA")), options);
  }
  // Only the document number varies between calls, which gives each seal a new record to cover.
  void record(ZELedge& edge, const std::string& number) {
    testbed::NativeFacts f;
    f.company_code = "C001";
    f.document_no = number;
    f.doc_date = "2026-07-20";
    f.amount = "1250.00";
    f.currency = "EUR";
    Relation r = edge.open_relation("SLA-9", SELLER, "BUYER");
    edge.record(testbed::native_document("SAP-S4HANA", "PURCHASE_ORDER", f), r);
  }
  const std::string BUYER = "urn:zeledge:member:buyer";
  const std::string SELLER = "urn:zeledge:member:seller";
  std::shared_ptr<MemberRegistry> registry_;
  TempDir dir_;
};

TEST_F(EdgeWithFrames, SealsCrossAsCommitmentsAndSurviveAReopen) {
  Gate gate;
  Snapshot first;
  {
    auto sink = std::make_shared<FrameSink>(session(true), gate.transport(), batching(1));
    auto edge = open(sink);
    EXPECT_TRUE(sink->bound());
    record(*edge, "PO-1");
    first = edge->seal("2026-07").value();
    // The seal was handed to the sink when it was made, so nothing is left to retry and the gate
    // still has one offer.
    EXPECT_EQ(edge->retry_snapshots(), 0);
    ASSERT_EQ(gate.offered.size(), 1u);
    EXPECT_EQ(wire::parse_frame(gate.offered[0], KEY).objects().at(0), commitment_of(first));
  }
  EXPECT_TRUE(platform::file_exists(dir_.file("book.jsonl.frames.sqlite")));
  {
    // The same Gate serves both runs, so its admission numbers keep rising and offered holds the
    // frames of both. Frame 2 must name frame 1 as its predecessor, though a different sink object
    // built it.
    auto sink = std::make_shared<FrameSink>(session(true), gate.transport(), batching(1));
    auto edge = open(sink);
    EXPECT_TRUE(sink->has_snapshot(first.snapshot_hash()));
    record(*edge, "PO-2");
    edge->seal("2026-08");
    ASSERT_EQ(gate.offered.size(), 2u);
    wire::ParsedFrame second = wire::parse_frame(gate.offered[1], KEY);
    EXPECT_EQ(second.header().frame_seq(), 2u);
    EXPECT_EQ(second.header().previous_frame_hash(), wire::frame_hash(gate.offered[0]));
  }
  // Another key cannot resume this chain: the edge refuses to open.
  EXPECT_THROW(open(std::make_shared<FrameSink>(session(true, "another key"), gate.transport(), batching(1))),
               StateError);
  // Without the frame journal the handed-off seals have no frame custody.
  platform::remove_file(dir_.file("book.jsonl.frames.sqlite"));
  // The book still says its seals were handed off, but a fresh journal knows none of them. The
  // edge refuses to open rather than let the sink start a new chain at frame 1.
  EXPECT_EQ(state_refusal([&] { open(std::make_shared<FrameSink>(session(true), gate.transport(), batching(1))); }),
            "saved handoff has no matching frame custody; explicit migration required");
}

TEST(Ed25519Signer, NeedsAThirtyTwoByteSeed) {
  // A seed one byte short is refused when the signer is made, before any frame could need a
  // signature.
  EXPECT_THROW(ed25519_signer(std::string(31, 'x')), InvalidValueError);
  wire::Signer s = ed25519_signer(SEED);
  std::string sig = s("message");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(platform::Ed25519::verify(platform::Ed25519::public_key(SEED), "message", sig));
}

}  // namespace
}  // namespace zeledge
