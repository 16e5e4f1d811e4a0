// The sinks against real files and a small fake agent-event door on
// 127.0.0.1.
#include "zeledge/outbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace zeledge {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// A loopback port that is bound; listening (connections wait, never
// answered) or not (connections are refused).
using testsupport::RawSocket;

CLSinkOptions door_options(std::string url, std::string token = "tok", std::string connector = "c") {
  CLSinkOptions o;
  o.base_url = std::move(url);
  o.token = std::move(token);
  o.connector_id = std::move(connector);
  return o;
}

Snapshot sample(std::int64_t seq = 0, std::string period = "2026-07") {
  Snapshot s;
  s.member_id = "urn:zeledge:member:alpha";
  s.seq = seq;
  s.prev_snapshot = std::string(snapshot::SNAPSHOT_GENESIS);
  s.root = "4635e1fa62a599a7880a8d14a56f720a1d40f6e5448ab5a5e39bedc8bd87fa8e";
  s.record_count = 1;
  s.from_seq = seq;
  s.to_seq = seq;
  s.period = std::move(period);
  return s;
}

TEST(NullSink, KeepsWhatItIsSentInOrder) {
  NullSink sink;
  EXPECT_TRUE(sink.send(sample(0)));
  EXPECT_TRUE(sink.send(sample(1)));
  EXPECT_EQ(sink.sent(), (std::vector<Snapshot>{sample(0), sample(1)}));
  EXPECT_FALSE(sink.offers_bind_state() || sink.offers_has_snapshot() || sink.offers_release());
}

TEST(FileSink, AppendsOneSortedLinePerSnapshotAndCreatesFolders) {
  TempDir dir;
  FileSink sink(dir.file("a/b/history.jsonl"));
  Snapshot first = sample(0);
  ASSERT_TRUE(sink.send(first));
  Snapshot wide = sample(1, "srpanj \xc4\x8d");  // non-ASCII stays UTF-8
  ASSERT_TRUE(sink.send(wide));
  EXPECT_EQ(sink.failures(), 0);
  std::string text = platform::read_file(dir.file("a/b/history.jsonl"));
  std::string expected =
      "{\"from_seq\": 0, \"member_id\": \"urn:zeledge:member:alpha\", \"period\": \"2026-07\", \"prev_snapshot\": \"" +
      std::string(64, '0') +
      "\", \"record_count\": 1, \"root\": \"4635e1fa62a599a7880a8d14a56f720a1d40f6e5448ab5a5e39bedc8bd87fa8e\", "
      "\"seq\": 0, \"snapshot_hash\": \"" +
      first.snapshot_hash() +
      "\", "
      "\"snapshot_schema\": \"VIZAVAVO_SNAPSHOT_V1\", \"to_seq\": 0}\n" +
      file_sink_line(wide) + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_NE(file_sink_line(wide).find("\"period\": \"srpanj \xc4\x8d\""), std::string::npos);
}

// A crash in the middle of a send leaves a torn last line; the next send
// cuts it off instead of gluing its own line onto it.
TEST(FileSink, ATornLastLineIsCutBeforeTheNextSnapshot) {
  TempDir dir;
  const std::string path = dir.file("history.jsonl");
  const std::string first = file_sink_line(sample(0)) + "\n";
  platform::write_atomic(path, first + file_sink_line(sample(1)).substr(0, 40));
  FileSink sink(path);
  ASSERT_TRUE(sink.send(sample(2)));
  EXPECT_EQ(platform::read_file(path), first + file_sink_line(sample(2)) + "\n");
}

TEST(FileSink, AnInputOutputFailureIsARefusalNotAnError) {
  TempDir dir;
  platform::write_atomic(dir.file("blocker"), "a file, not a folder");
  FileSink sink(dir.file("blocker/history.jsonl"));
  EXPECT_FALSE(sink.send(sample(0)));
  EXPECT_FALSE(sink.send(sample(1)));
  EXPECT_EQ(sink.failures(), 2);

  // A failing disk write is counted the same way.
  platform::FaultScope faults(dir.path());
  FileSink ok(dir.file("history.jsonl"));
  faults.inject({platform::FaultOp::write, 1, false, 28});
  EXPECT_FALSE(ok.send(sample(0)));
  faults.clear();
  EXPECT_EQ(ok.failures(), 1);
  EXPECT_TRUE(ok.send(sample(0)));
}

TEST(CLSink, RequestBodyIsTheCommitmentInFixedOrder) {
  Snapshot s = sample(0);
  Json body = cl_request_body(s, "conn-1", "vizavavo.snapshot.sealed");
  EXPECT_EQ(dumps(body), "{\"connector_id\": \"conn-1\", \"request_id\": \"" + s.snapshot_hash() +
                             "\", \"event\": {\"event_type\": \"vizavavo.snapshot.sealed\", \"tool_name\": "
                             "\"vizavavo.seal\", \"status\": \"success\", \"tool_output_hash\": \"" +
                             s.snapshot_hash() + "\", \"tool_input_hash\": \"" + std::string(64, '0') + "\"}}");
  // Nothing of the book rides along: only hashes and fixed names.
  EXPECT_EQ(dumps(body).find("alpha"), std::string::npos);
}

TEST(CLSink, RefusesToSendItsTokenOverAnUnsafeAddress) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://door.example.com", true},
      {"HTTPS://door.example.com/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"http://localhost:9/", true},
      {"http://[::1]:9", true},
      {"http://door.example.com", false},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.1.door.example.com", false},
      {"http://user:secret@127.0.0.1:80", false},
      {"http://127.0.0.256", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) {
    CLSinkOptions o = door_options(c.url, "tok", "conn-1");
    if (c.allowed) {
      EXPECT_NO_THROW(CLSink{o}) << c.url;
    } else {
      try {
        CLSink sink(o);
        ADD_FAILURE() << "allowed " << c.url;
      } catch (const SinkConfigError& e) {
        EXPECT_EQ(std::string(e.what()), CL_INSECURE_URL);
      }
    }
  }
  EXPECT_THROW(CLSink(door_options("https://d.example", "", "conn")), SinkConfigError);
  EXPECT_THROW(CLSink(door_options("https://d.example", "tok", "")), SinkConfigError);
  CLSinkOptions slow = door_options("https://d.example", "tok", "conn");
  slow.timeout_s = 0;
  EXPECT_THROW(CLSink{slow}, SinkConfigError);
  EXPECT_EQ(CLSink(door_options("https://d.example/x//", "tok", "c")).endpoint(),
            "https://d.example/x/v1/agent-events");
}

// The fake door: records each request and answers with what the test set.
class FakeDoor {
 public:
  FakeDoor() {
    server_.route("POST", "/v1/agent-events", [this](const platform::http::ServerRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      requests.push_back(r);
      return platform::http::ServerResponse{status, answer, "application/json", {}};
    });
    server_.start();
  }
  std::string url() const { return server_.base_url() + "/"; }

  std::mutex mu_;
  std::vector<platform::http::ServerRequest> requests;
  int status = 200;
  std::string answer = "{\"accepted\": true, \"was_duplicate\": false}";

 private:
  platform::http::Server server_;
};

TEST(CLSink, PostsTheCommitmentWithTheBearerTokenAndKeepsReceipts) {
  TempDir dir;
  FakeDoor door;
  CLSinkOptions o = door_options(door.url(), "s3cret-token", "conn-1");
  o.receipts_path = dir.file("receipts/cl.jsonl");
  CLSink sink(o);
  EXPECT_EQ(sink.event_type(), "vizavavo.snapshot.sealed");
  EXPECT_DOUBLE_EQ(sink.timeout_s(), 5.0);

  Snapshot s = sample(0);
  ASSERT_TRUE(sink.send(s));
  door.answer = "{\"was_duplicate\": true, \"note\": \"d\xc3\xa9j\xc3\xa0 vu\"}";
  ASSERT_TRUE(sink.send(s));
  EXPECT_EQ(sink.failures(), 0);
  EXPECT_EQ(sink.duplicates(), 1);

  ASSERT_EQ(door.requests.size(), 2u);
  const auto& r = door.requests[0];
  EXPECT_EQ(r.path, "/v1/agent-events");
  EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer s3cret-token");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, dumps(cl_request_body(s, "conn-1", "vizavavo.snapshot.sealed")));
  EXPECT_EQ(door.requests[1].body, r.body);  // the same request id: idempotent at the door

  std::string receipts = platform::read_file(dir.file("receipts/cl.jsonl"));
  EXPECT_EQ(
      receipts,
      "{\"receipt\": {\"accepted\": true, \"was_duplicate\": false}, \"snapshot_hash\": \"" + s.snapshot_hash() +
          "\"}\n{\"receipt\": {\"note\": \"d\xc3\xa9j\xc3\xa0 vu\", \"was_duplicate\": true}, \"snapshot_hash\": \"" +
          s.snapshot_hash() + "\"}\n");
  EXPECT_EQ(receipts.find("s3cret"), std::string::npos);
}

TEST(CLSink, EveryKindOfDoorFailureIsCountedAndRefused) {
  FakeDoor door;
  CLSink sink(door_options(door.url(), "tok", "conn-1"));
  struct Case {
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {500, "{\"error\": \"down\"}"},
      {401, "{}"},
      {404, "not found"},
      {200, "not json"},
      {200, "[1, 2]"},
      {200, "\"ok\""},
      {200, ""},
  };
  std::int64_t n = 0;
  for (const auto& c : cases) {
    door.status = c.status;
    door.answer = c.answer;
    EXPECT_FALSE(sink.send(sample(0))) << c.status << " " << c.answer;
    EXPECT_EQ(sink.failures(), ++n);
  }
  EXPECT_EQ(sink.duplicates(), 0);
}

TEST(CLSink, AnUnreachableOrSilentDoorIsARefusal) {
  RawSocket closed(false);
  CLSink refused(door_options("http://127.0.0.1:" + std::to_string(closed.port), "tok", "c"));
  EXPECT_FALSE(refused.send(sample(0)));
  EXPECT_FALSE(refused.send(sample(1)));
  EXPECT_EQ(refused.failures(), 2);

  RawSocket silent(true);
  CLSinkOptions o = door_options("http://127.0.0.1:" + std::to_string(silent.port), "tok", "c");
  o.timeout_s = 0.2;
  CLSink slow(o);
  EXPECT_FALSE(slow.send(sample(0)));
  EXPECT_EQ(slow.failures(), 1);
}

TEST(CLSink, AReceiptThatCannotBeWrittenIsCountedButTheSendStands) {
  TempDir dir;
  platform::write_atomic(dir.file("blocker"), "x");
  FakeDoor door;
  CLSinkOptions o = door_options(door.url(), "tok", "c");
  o.receipts_path = dir.file("blocker/receipts.jsonl");
  CLSink sink(o);
  EXPECT_TRUE(sink.send(sample(0)));
  EXPECT_EQ(sink.failures(), 1);
  EXPECT_EQ(door.requests.size(), 1u);
}

}  // namespace
}  // namespace zeledge
