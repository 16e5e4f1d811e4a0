// A child process streams seals through a frame sink with a journal and is
// killed with SIGKILL mid-stream; a new sink bound to the same journal must
// resume the chain with nothing lost and nothing sent again in another form.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "zeledge/framesink.h"
#include "zeledge/wire.h"

namespace zeledge {
namespace {

const std::string KEY = "crash-session-key-0123456789abcd";
const std::string SEED(32, '\x33');

FrameSession session() {
  FrameSession s;
  s.edge_id = 4;
  s.session_id = 8;
  s.epoch = 1;
  s.policy_profile_id = 2;
  s.key = KEY;
  s.signer = ed25519_signer(SEED);
  return s;
}

FrameSinkOptions options(const std::string& path) {
  FrameSinkOptions o;
  o.objects_per_frame = 3;
  o.checkpoint_every = 4;
  o.state_path = path;
  return o;
}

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

AdmissionReceipt receipt_for(std::string_view frame, std::int64_t admission) {
  wire::FrameHeader h = wire::FrameHeader::parse(frame);
  return {static_cast<std::int64_t>(h.frame_seq()), admission, h.payload_hash()};
}

// The child: sends seals without end, reporting every offered frame as one
// hex line on fd before the gate answers; the gate leaves every fifth offer
// without a receipt, and every fourth seal the host resends what is pending.
[[noreturn]] void stream_until_killed(const std::string& path, int fd) {
  std::int64_t offers = 0;
  FrameTransport transport = [&](std::string_view frame) -> std::optional<AdmissionReceipt> {
    std::string line = platform::to_hex(frame) + "\n";
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) {
        ::_exit(3);
      }
      done += static_cast<std::size_t>(n);
    }
    ++offers;
    if (offers % 5 == 0) {
      return std::nullopt;
    }
    return receipt_for(frame, offers);
  };
  try {
    FrameSink sink(session(), transport, options(path));
    for (int i = 0;; ++i) {
      sink.send(snap(i));
      if (i % 4 == 3) {
        sink.resend_pending();
      }
    }
  } catch (...) {
    ::_exit(2);
  }
}

// Reads hex lines from fd: the first `until` whole lines, or all to EOF.
std::vector<std::string> read_frames(FILE* in, std::size_t until) {
  std::vector<std::string> frames;
  std::string line;
  int c;
  while (frames.size() < until && (c = std::fgetc(in)) != EOF) {
    if (c == '\n') {
      frames.push_back(platform::from_hex(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return frames;
}

void kill_and_resume(std::size_t kill_after) {
  testsupport::TempDir dir;
  const std::string path = dir.file("book.jsonl.frames.sqlite");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    stream_until_killed(path, fds[1]);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  std::vector<std::string> offered = read_frames(in, kill_after);
  ASSERT_EQ(offered.size(), kill_after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  for (std::string& f : read_frames(in, SIZE_MAX)) {
    offered.push_back(std::move(f));
  }
  std::fclose(in);
  const std::size_t before_kill = offered.size();

  // The host comes back: binds the journal, offers again every seal its
  // custody may still hold (here all, and more), then drains the queue.
  std::int64_t admission = 1000000;
  FrameTransport gate = [&](std::string_view frame) -> std::optional<AdmissionReceipt> {
    offered.emplace_back(frame);
    return receipt_for(frame, admission++);
  };
  FrameSink sink(session(), gate, options(path));
  int queued_by_child = 0;
  while (sink.has_snapshot(snap(queued_by_child).snapshot_hash())) {
    ++queued_by_child;
  }
  EXPECT_GT(queued_by_child, 0);
  const int total = queued_by_child + 7;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(sink.send(snap(i)));
  }
  sink.close();
  EXPECT_EQ(sink.resend_pending(), 0u);
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_GT(offered.size(), before_kill);

  // Every frame sequence number has one form, however often it was offered.
  std::map<std::uint64_t, std::string> by_seq;
  for (const std::string& f : offered) {
    wire::ParsedFrame p = wire::parse_frame(f, KEY);
    ASSERT_TRUE(p.mac_valid());
    auto [it, fresh] = by_seq.emplace(p.header().frame_seq(), f);
    EXPECT_TRUE(fresh || it->second == f) << "frame " << p.header().frame_seq() << " was sent in two forms";
  }
  // The chain runs 1..n without a gap, each frame naming the one before,
  // signed exactly on the checkpoints, carrying every seal once, in order.
  std::string previous(32, '\0');
  std::uint64_t expected_seq = 1;
  std::vector<std::string> carried;
  for (const auto& [seq, f] : by_seq) {
    ASSERT_EQ(seq, expected_seq++);
    wire::ParsedFrame p = wire::parse_frame(f, KEY);
    EXPECT_EQ(p.header().previous_frame_hash(), previous) << seq;
    EXPECT_EQ(p.header().is_signed(), (seq - 1) % 4 == 0) << seq;
    EXPECT_EQ(p.header().first_object_seq(), carried.size() + 1) << seq;
    for (std::string_view o : p.objects()) {
      carried.emplace_back(o);
    }
    previous = wire::frame_hash(f);
  }
  ASSERT_EQ(carried.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    EXPECT_EQ(platform::to_hex(carried[static_cast<std::size_t>(i)]), snap(i).snapshot_hash()) << i;
  }
  EXPECT_EQ(sink.admitted().size(), by_seq.size());
}

TEST(FrameSinkCrash, SigkillDuringAStreamOfSendsResumesWithNothingLostOrReshaped) {
  for (std::size_t kill_after : {1u, 4u, 9u}) {
    SCOPED_TRACE(kill_after);
    kill_and_resume(kill_after);
  }
}

}  // namespace
}  // namespace zeledge
