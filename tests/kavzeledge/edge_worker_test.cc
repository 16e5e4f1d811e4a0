/*
 * Checks the edge worker at two levels: as the real executable, driven over pipes with one JSON
 * request and one reply per line, and as a Core opened inside the test process. Helpers build a
 * configuration and import requests, write the configuration into a temporary directory, and a
 * worker or Core is then opened on it. The pipe tests cover framing, refusals, exit codes and the
 * command line; the in-process tests cover duplicates, capacity, configuration, simulation and
 * recovery. State lives in the directory, so many tests close one worker or Core and open another
 * to see what was kept. Only one worker can hold a directory at a time, which makes that order
 * matter.
 */
#include "kavzeledge/edge_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kavzeledge/pilot_budget.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace kavzeledge {
namespace {

using namespace std::chrono_literals;
using zeledge::Json;

const std::string OWN = "urn:zeledge:member:acme";
const std::string BETA = "urn:zeledge:member:beta";
// Names the source system, not a member: it goes into a request's "system" field and selects the
// native document layout. The member that owns the directory is OWN.
const std::string ACME = "DUZI-ZOVOZO";

// The same executable serves as worker or as sidecar; the arguments decide which, so callers must
// add the worker switch themselves.
std::string worker_binary() {
  return std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop";
}

using testsupport::TempDir;

// Adds the members one at a time, so the result is an object even for an empty list, and a name
// listed twice keeps its last value. Members stay in the order given, which matters wherever
// written text or key order is compared.
Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) {
    o[k] = v;
  }
  return o;
}

// A configuration with a known member and one configured counterparty.
Json test_config(std::initializer_list<std::pair<const char*, Json>> overrides = {}) {
  // Overrides are applied last and are not checked here, so a test can replace any default, the
  // member id included, with a value the worker must refuse.
  Json c = default_edge_config();
  c["member_id"] = OWN;
  c["counterparties"] = Json::array({BETA});
  for (const auto& [k, v] : overrides) {
    c[k] = v;
  }
  return c;
}

// Replaces the whole file, so settings from an earlier call do not carry over. Write it before
// opening a Core or worker that is meant to see it.
void write_config(const TempDir& dir, const Json& config) {
  platform::write_atomic(dir.file(EDGE_CONFIG_FILE), edge_config_text(config));
}

// Builds a native document with a fixed company and date; the date is the one the book row test
// later expects under "at". Passing no amount leaves the currency unset too, as the delivery notes
// here need, because they carry quantities in their lines instead.
Json acme_document(const std::string& kind, const std::string& number, std::optional<std::string> amount = "100.00",
                   std::vector<zeledge::testbed::NativeLine> lines = {}) {
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = number;
  f.doc_date = "2026-07-20";
  if (amount) {
    f.amount = amount;
    f.currency = "EUR";
  }
  f.lines = std::move(lines);
  return zeledge::testbed::native_document(ACME, kind, f);
}

// Fills the seven fields that every import here carries. The optional "originator_doc_no" is left
// out, so a test that needs it adds it afterwards. The period is the same for all requests, and
// the contract number stays C-1 unless given, even for invoices and payments.
Json import_request(const std::string& id, const Json& document, const std::string& role = "BUYER",
                    const std::string& counterparty = BETA, const std::string& contract = "C-1") {
  return obj({{"id", id},
              {"role", role},
              {"period", "2026-07"},
              {"system", ACME},
              {"document", document},
              {"contract_no", contract},
              {"counterparty_id", counterparty}});
}

// Uses one number both as the document's own number and as "contract_no". Keeping the id and
// changing the number therefore gives the same request id with other content:
// contract_request("c-1", "C-2") after contract_request("c-1") is a reused id, not a retry.
Json contract_request(const std::string& id, const std::string& contract = "C-1") {
  return import_request(id, acme_document("CONTRACT", contract), "BUYER", BETA, contract);
}

// ---- the real executable over pipes ----------------------------------------

class Worker {
 public:
  explicit Worker(const std::string& dir, std::vector<std::string> argv = {}) {
    // The directory is used only for the default command line. When a caller passes its own
    // arguments, they must name the data directory themselves. Standard error is discarded, so
    // tests built on this class can judge a failed start only by its empty output and its exit
    // code.
    if (argv.empty()) {
      argv = {worker_binary(), "--edge-worker", "--data", dir};
    }
    platform::SpawnOptions options;
    options.stderr_mode = platform::StderrMode::discard;
    child_ = std::make_unique<platform::ChildProcess>(argv, options);
  }

  // Sends one line and returns the response line, or nothing when the
  // worker's output ended.
  std::optional<std::string> exchange(const std::string& line) {
    if (!child_->write_line(line, 30s)) {
      return std::nullopt;
    }
    return read();
  }
  // End of output and a timeout both come back as nothing. Tests that must tell them apart read
  // from child() directly and compare with ReadResult::eof.
  std::optional<std::string> read() {
    std::string out;
    auto r = child_->read_line(out, 60s);
    if (r != platform::ChildProcess::ReadResult::line) {
      return std::nullopt;
    }
    return out;
  }
  // A missing reply is recorded as a failure without ending the test, and a null value is returned
  // in place of the reply.
  Json call(const Json& request) {
    auto line = exchange(zeledge::dumps(request));
    if (!line) {
      ADD_FAILURE() << "no response to " << zeledge::dumps(request);
      return Json();
    }
    return zeledge::parse_json(*line);
  }
  // For requests that are expected to succeed. An error reply marks the test as failed, with the
  // whole reply in the message, and yields null because such a reply has no "result".
  Json result(const Json& request) {
    Json r = call(request);
    EXPECT_EQ(r.value("ok", false), true) << zeledge::dumps(r);
    return r.contains("result") ? r["result"] : Json();
  }
  platform::ChildProcess& child() { return *child_; }
  // Closes input and waits for the exit status.
  platform::ExitStatus finish() {
    // Closing the input is what ends the worker here: it sees end of input and leaves its loop
    // without a "stop" command. If it has not exited after 30 seconds the test fails and a default
    // status is returned, so the caller's checks still have a value to look at.
    child_->close_stdin();
    auto s = child_->wait_for(30s);
    EXPECT_TRUE(s.has_value());
    return s.value_or(platform::ExitStatus{});
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// Response lines are pure ASCII and carry exactly the documented fields in
// the documented order.
void expect_response_shape(const std::string& line) {
  // The bytes are read as unsigned char on purpose. Where char is signed, a byte such as 0xC3
  // would be negative and would pass a test for being below 0x80.
  for (unsigned char c : line) {
    ASSERT_LT(c, 0x80) << line;
  }
  Json r = zeledge::parse_json(line);
  ASSERT_TRUE(r.is_object()) << line;
  std::vector<std::string> keys;
  // Collects the names in the order the parser kept them, so the comparisons below fail on a
  // changed order as well as on a missing or additional field. The ASSERT checks return from this
  // helper only; the calling test goes on.
  for (const auto& [k, v] : r.items()) {
    keys.push_back(k);
  }
  ASSERT_TRUE(r["ok"].is_boolean()) << line;
  if (r["ok"].get<bool>()) {
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "result"})) << line;
  } else {
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "message"})) << line;
    EXPECT_TRUE(r["error"].is_string() && r["message"].is_string()) << line;
  }
  // Written by the standard writer: ", " and ": " separators on one line.
  EXPECT_EQ(zeledge::dumps(r), line);
}

// All cases run in order against one worker, and each sees what the earlier ones left behind. The
// book starts empty, the import makes one record, the repeated import adds none, and the tick
// after "configure" makes the second. Inserting or moving a case that changes state means
// adjusting the counts in the later ones.
TEST(EdgeWorkerProtocol, CommandTableOverPipes) {
  TempDir dir;
  write_config(dir, test_config());
  Worker w(dir.path());
  const Json contract = contract_request("imp-1");

  struct Case {
    std::string name;
    std::string line;
    bool ok;
    std::string error;                                 // failures: the kind
    // An empty text means that only the error kind is compared, as for the JSON parse failures,
    // whose wording is not fixed by this table.
    std::string message;                               // failures: the exact text
    std::function<void(const Json&)> check = nullptr;  // successes: the result
  };
  const std::vector<Case> cases = {
      {"status", R"({"command": "status"})", true, "", "",
       [](const Json& r) {
         std::vector<std::string> keys;
         for (const auto& [k, v] : r.items()) {
           keys.push_back(k);
         }
         EXPECT_EQ(keys, (std::vector<std::string>{"schema", "member_id", "system", "simulation", "enrolled",
                                                   "simulation_daily_limit", "transfer_state", "rail", "book", "d4",
                                                   "records", "snapshots", "imports", "counterparties",
                                                   "simulation_peer", "sources"}));
         EXPECT_EQ(r["member_id"], OWN);
         EXPECT_EQ(r["rail"], "NOT_CONFIGURED");
         EXPECT_EQ(r["transfer_state"], "NOT_CONFIGURED");
         EXPECT_TRUE(r["d4"].is_null());
         EXPECT_EQ(r["records"], 0);
         EXPECT_EQ(r["book"]["verifies"], true);
         EXPECT_EQ(r["simulation_peer"], synthetic_peer(OWN));
         EXPECT_EQ(r["sources"], Json::array({"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO", "DUZI-ZOVOZO"}));
       }},
      {"empty book", R"({"command": "book"})", true, "", "", [](const Json& r) { EXPECT_EQ(r, Json::array()); }},
      {"import", zeledge::dumps(obj({{"command", "import"}, {"request", contract}})), true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r, obj({{"status", "LOCAL_SEALED"}, {"duplicate", false}}));
       }},
      {"import again", zeledge::dumps(obj({{"command", "import"}, {"request", contract}})), true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r, obj({{"status", "LOCAL_SEALED"}, {"duplicate", true}}));
       }},
      {"book row", R"({"command": "book"})", true, "", "",
       [](const Json& r) {
         // Stops this check before r[0] is read from an empty list. The assertion leaves the
         // lambda only, so the loop would still run the next case.
         ASSERT_EQ(r.size(), 1u);
         const Json& row = r[0];
         std::vector<std::string> keys;
         for (const auto& [k, v] : row.items()) {
           keys.push_back(k);
         }
         EXPECT_EQ(keys, (std::vector<std::string>{"at", "counterparty", "goods", "qty", "amount", "currency",
                                                   "direction", "status", "source", "event_key", "snapshot_root"}));
         EXPECT_EQ(row["at"], "2026-07-20");
         EXPECT_EQ(row["counterparty"], BETA);
         EXPECT_EQ(row["goods"], "CONTRACT");
         // A contract made by acme_document without lines has no quantities to show, so the column
         // is empty text and not null.
         EXPECT_EQ(row["qty"], "");
         EXPECT_EQ(row["amount"], "100.00");
         EXPECT_EQ(row["currency"], "EUR");
         EXPECT_EQ(row["direction"], "purchase");
         EXPECT_EQ(row["status"], "LOCAL_SEALED");
         EXPECT_EQ(row["source"], ACME);
         // The two hashes are checked for their form only; their values are not pinned here.
         EXPECT_TRUE(zeledge::grammar::is_sha256_hex(row["event_key"].get<std::string>()));
         EXPECT_TRUE(zeledge::grammar::is_sha256_hex(row["snapshot_root"].get<std::string>()));
       }},
      {"tick while simulation is off", R"({"command": "tick", "now": 1784548800.25})", true, "", "",
       [](const Json& r) {
         // A tick with simulation off still answers ok and records nothing: the "read status" case
         // further down finds a book height of 1, which is the imported contract alone.
         EXPECT_EQ(r, obj({{"status", "DISABLED"}, {"d4", obj({{"status", "NOT_CONFIGURED"}})}}));
       }},
      {"collect", R"({"command": "collect"})", true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r, obj({{"status", "NOT_CONFIGURED"}}));
       }},
      {"export-d4", R"({"command": "export-d4", "event_key": "abc"})", false, "ValueError", "D4 not configured"},
      {"read status", R"({"command": "read", "tool": "edge_status", "arguments": null})", true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r["isError"], false);
         // One entry although the import was sent twice, because the retry was answered as a
         // duplicate without a second entry.
         EXPECT_EQ(r["content"]["book_height"], 1);
         EXPECT_EQ(r["content"]["sealed_periods"], Json::array({"2026-07"}));
       }},
      {"read records without arguments", R"({"command": "read", "tool": "edge_records"})", true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r["isError"], false);
         ASSERT_EQ(r["content"].size(), 1u);
         EXPECT_FALSE(r["content"][0].contains("amount"));  // withheld from listings
       }},
      {"read unknown tool", R"({"command": "read", "tool": "edge_seal", "arguments": {}})", true, "", "",
       [](const Json& r) {
         // An unknown tool is a successful command whose result carries isError, while a "read"
         // with no tool at all fails the command itself. The two levels have to stay apart: the
         // outer "ok" here is true.
         EXPECT_EQ(r, obj({{"isError", true}, {"content", "unknown tool: edge_seal"}}));
       }},
      {"read without tool", R"({"command": "read"})", false, "KeyError", "'tool'"},
      {"empty line", "", false, "JSONDecodeError", ""},
      {"not JSON", "{\"command\": ", false, "JSONDecodeError", ""},
      {"not an object", R"(["status"])", false, "TypeError", MSG_NOT_AN_OBJECT},
      {"import without request", R"({"command": "import"})", false, "KeyError", "'request'"},
      {"tick without now", R"({"command": "tick"})", false, "KeyError", "'now'"},
      {"tick with text now", R"({"command": "tick", "now": "soon"})", false, "TypeError", MSG_NOW_NUMBER},
      {"configure without changes", R"({"command": "configure"})", false, "KeyError", "'changes'"},
      {"unknown command", R"({"command": "seal"})", false, "ValueError", "unknown command"},
      {"no command", R"({"request": {}})", false, "ValueError", "unknown command"},
      {"command not text", R"({"command": 7})", false, "ValueError", "unknown command"},
      {"non-ASCII is escaped", "{\"command\": \"st\xc3\xa4tus\"}", false, "ValueError", "unknown command"},
      {"configure",
       R"({"command": "configure", "changes": {"simulation": true, "counterparties": ["urn:zeledge:member:gamma"]}})",
       true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r["simulation"], true);
         // The request named gamma only, yet BETA is still there: counterparties are added to the
         // configured ones, not replaced. The record and import counts below show that the data
         // came through the change of configuration.
         EXPECT_EQ(r["counterparties"], Json::array({BETA, "urn:zeledge:member:gamma"}));
         EXPECT_EQ(r["records"], 1);
         EXPECT_EQ(r["imports"], 1);
       }},
      {"tick after configure", R"({"command": "tick", "now": 864000.5})", true, "", "",
       [](const Json& r) {
         // The time 864000.5 falls into slot 1000, since slots are 864 seconds long and 864000 /
         // 864 = 1000. That is where the period "sim-1000" in the last case comes from.
         EXPECT_EQ(
             r, obj({{"status", "LOCAL_SEALED"}, {"duplicate", false}, {"d4", obj({{"status", "NOT_CONFIGURED"}})}}));
       }},
      {"refused configure goes on", R"({"command": "configure", "changes": {"member_id": "x"}})", false, "ValueError",
       MSG_CONFIG_FIELDS},
      {"status after all", R"({"command": "status"})", true, "", "",
       [](const Json& r) {
         EXPECT_EQ(r["records"], 2);
         EXPECT_EQ(r["snapshots"], 2);
         EXPECT_EQ(r["book"]["sealed_periods"], Json::array({"2026-07", "sim-1000"}));
       }},
  };
  // A lost reply or a wrong "ok" ends the test at once, because later cases rely on the state this
  // one should have left. Wrong error kinds, texts and most results are recorded and the loop goes
  // on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = w.exchange(c.line);
    ASSERT_TRUE(line.has_value()) << "worker ended";
    expect_response_shape(*line);
    Json r = zeledge::parse_json(*line);
    ASSERT_EQ(r["ok"], c.ok) << *line;
    if (c.ok) {
      if (c.check) {
        c.check(r["result"]);
      }
    } else {
      EXPECT_EQ(r["error"], c.error);
      if (!c.message.empty()) {
        EXPECT_EQ(r["message"], c.message);
      }
    }
  }
  // "stop" answers nothing; the worker closes its core and exits with 0.
  ASSERT_TRUE(w.child().write_line(R"({"command": "stop"})", 10s));
  std::string rest;
  EXPECT_EQ(w.child().read_line(rest, 30s), platform::ChildProcess::ReadResult::eof);
  EXPECT_EQ(rest, "");
  auto status = w.child().wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The core was closed: the directory opens again at once.
  Worker again(dir.path());
  // Opening a second worker only works once the first has let go of the directory, and the count
  // shows that both records reached the disk.
  EXPECT_EQ(again.result(obj({{"command", "status"}}))["records"], 2);
}

// The limit counts characters (not bytes), the line break included.
TEST(EdgeWorkerProtocol, RequestSizeBoundaryInCharacters) {
  // No configuration is written, so this also covers a start on an empty directory with the
  // defaults.
  TempDir dir;
  Worker w(dir.path());
  auto padded = [](std::int64_t total_chars) {
    const std::string head = R"({"command": "status", "pad": ")";
    const std::string tail = R"("})";
    // The 1 taken off is the line break that is added when the line is sent. Head and tail are
    // plain ASCII, 30 and 2 characters, so their byte sizes equal their character counts. For a
    // total of 100 the padding is 100 - 1 - 32 = 67 characters, which makes 167 bytes on the pipe;
    // a limit counted in bytes would refuse the first case below.
    std::int64_t pad = total_chars - 1 - static_cast<std::int64_t>(head.size() + tail.size());
    std::string line = head;
    for (std::int64_t i = 0; i < pad; ++i) {
      line += "\xc3\xa9";  // one character, two bytes
    }
    return line + tail;
  };
  struct Case {
    std::string name;
    std::string line;
    bool ok;
  };
  // Each refused line is followed by a normal one. If any part of an oversized line were left in
  // the input, it would be taken as the next request and the normal line would get the wrong
  // answer.
  const std::vector<Case> cases = {
      {"exactly the limit", padded(MAX_REQUEST_CHARS), true},
      {"one character more", padded(MAX_REQUEST_CHARS + 1), false},
      {"the next line is served", R"({"command": "status"})", true},
      {"far over the limit", padded(3 * MAX_REQUEST_CHARS), false},
      {"and again the next", R"({"command": "collect"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = w.exchange(c.line);
    ASSERT_TRUE(line.has_value());
    expect_response_shape(*line);
    Json r = zeledge::parse_json(*line);
    EXPECT_EQ(r["ok"], c.ok);
    if (!c.ok) {
      EXPECT_EQ(r["message"], MSG_REQUEST_TOO_LARGE);
    }
  }
  // End of input without "stop" ends the worker the same way.
  auto status = w.finish();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

TEST(EdgeWorkerProtocol, RoleSwitchAndUsage) {
  TempDir dir;
  // The sidecar gets a directory of its own, so it does not start on files that the worker cases
  // left behind.
  TempDir sidecar_dir;
  // What the command line should lead to: a worker that answers requests, a nonzero exit without
  // output, or the sidecar with its own first line.
  enum class Role { worker, usage, sidecar };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Role role;
  };
  // The switch is accepted before or after the data argument, but only one is taken as the switch.
  // A second one is left among the ordinary arguments, where it is refused like "--verbose".
  const std::vector<Case> cases = {
      {"switch after the data argument", {"--data", dir.path(), "--edge-worker"}, Role::worker},
      {"switch first", {"--edge-worker", "--data", dir.path()}, Role::worker},
      {"no data argument", {"--edge-worker"}, Role::usage},
      {"unknown argument", {"--edge-worker", "--data", dir.path(), "--verbose"}, Role::usage},
      {"second switch is an argument", {"--edge-worker", "--edge-worker", "--data", dir.path()}, Role::usage},
      {"no switch: the sidecar", {"--data", sidecar_dir.path()}, Role::sidecar},
      {"no switch and no data: the sidecar's usage", {}, Role::usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program name is always present, so the list is never empty. Without it the last case,
    // which has no arguments, would make Worker fall back to its default worker command line.
    std::vector<std::string> argv = {worker_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Worker w(dir.path(), argv);
    if (c.role == Role::worker) {
      auto line = w.exchange(R"({"command": "collect"})");
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(zeledge::parse_json(*line)["ok"], true);
      // Waiting for the exit matters beyond the code: both worker cases use the same directory,
      // and the next one could not open it while this worker still held it.
      EXPECT_EQ(w.finish().code, 0);
    } else if (c.role == Role::sidecar) {
      // The sidecar announces its Studio, not a worker reply, and ends with
      // its input.
      auto line = w.read();
      ASSERT_TRUE(line.has_value());
      Json ready = zeledge::parse_json(*line);
      EXPECT_TRUE(ready.contains("ready")) << *line;
      EXPECT_FALSE(ready.contains("ok")) << *line;
      EXPECT_EQ(w.finish().code, 0);
    } else {
      // A refused command line must leave standard output empty, so that a parent reading replies
      // never takes a usage text for one. The text itself is not checked, because standard error
      // is discarded.
      std::string out;
      EXPECT_EQ(w.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
      EXPECT_EQ(out, "");
      auto status = w.child().wait_for(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->exited);
      EXPECT_NE(status->code, 0);
    }
  }
}

TEST(EdgeWorkerProtocol, SecondWorkerOnTheSameDirectoryEndsAtOnce) {
  TempDir dir;
  write_config(dir, test_config());
  Worker first(dir.path());
  // Waiting for an answer proves that the first worker has the directory open before the second
  // one starts. Without this exchange either of them could win the race, and the test would fail
  // at random.
  ASSERT_EQ(first.result(obj({{"command", "status"}})).is_object(), true);
  Worker second(dir.path());
  std::string out;
  EXPECT_EQ(second.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
  EXPECT_EQ(out, "");
  auto status = second.child().wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_NE(status->code, 0);
  // The first is unharmed.
  EXPECT_EQ(first.result(obj({{"command", "import"}, {"request", contract_request("x")}}))["duplicate"], false);
}

TEST(EdgeWorkerProtocol, BadConfigurationStopsTheStart) {
  // Most of these values are close to valid ones, to show that types are not converted: 0 does not
  // pass for false, true does not pass for 1, and 1.5 is no byte count. The daily limit of 101 is
  // just above the range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"simulation as 0", edge_config_text(test_config({{"simulation", 0}}))},
      {"max_records as true", edge_config_text(test_config({{"max_records", true}}))},
      {"interval 0", edge_config_text(test_config({{"simulation_interval_seconds", 0}}))},
      {"max_data_bytes as float", edge_config_text(test_config({{"max_data_bytes", 1.5}}))},
      {"daily limit 101", edge_config_text(test_config({{"simulation_daily_limit", 101}}))},
      {"other schema", edge_config_text(test_config({{"schema", "studio-edge.v2"}}))},
      {"bad member", edge_config_text(test_config({{"member_id", "acme"}}))},
      {"other rail profile", edge_config_text(test_config({{"rail", obj({{"profile", "live"}})}}))},
      {"not JSON", "{\"schema\": "},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // A new directory for each case, so that nothing from an earlier start can influence the next.
    TempDir dir;
    platform::write_atomic(dir.file(EDGE_CONFIG_FILE), text);
    Worker w(dir.path());
    std::string out;
    // The refusal comes before any reply is written: the parent sees end of output at once, and
    // the nonzero exit code below tells it that the start failed.
    EXPECT_EQ(w.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
    EXPECT_EQ(out, "");
    auto status = w.child().wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->code, 0);
  }
}

// A response that cannot be written (the parent went away) ends the loop
// with the core closed, instead of SIGPIPE killing the worker mid-way.
TEST(EdgeWorkerProtocol, FailedWriteEndsTheLoopWithCoreClosed) {
  TempDir dir;
  // The pipes are set up by hand because the test has to close the reading end of the worker's
  // output while its input stays open.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // The child uses only its standard streams from here on. It has closed its copy of the
    // output's reading end, since a copy left open in the worker itself would keep the pipe alive
    // and its write would succeed.
    std::string bin = worker_binary();
    ::execl(bin.c_str(), bin.c_str(), "--edge-worker", "--data", dir.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);  // nobody will read the answer
  const std::string line = "{\"command\": \"status\"}\n";
  // The request is sent only after the parent has closed its reading end, so the worker's answer
  // is certain to find no reader.
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int status = 0;
  // The input pipe is closed only after this wait. Closed earlier, it could end the worker through
  // end of input, and the test would pass without the failed write having ended anything. The wait
  // has no time limit, so a worker that ignores the failure hangs the test.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(in[1]);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A new worker can open the directory at once, which shows that the core was closed. The
  // "status" request itself recorded nothing.
  Worker again(dir.path());
  EXPECT_EQ(again.result(obj({{"command", "status"}}))["records"], 0);
}

// When the configuration was replaced but the core cannot reopen, the
// worker answers the failure and ends; the next worker opens the new file.
TEST(EdgeWorkerProtocol, FailedReopenAfterConfigureEndsTheWorker) {
  TempDir dir;
  write_config(dir, test_config());
  Worker w(dir.path());
  // The exchange makes sure that the core has opened its book before the file is replaced;
  // otherwise the worker could meet the garbage at its start.
  ASSERT_EQ(w.result(obj({{"command", "status"}}))["simulation"], false);
  // Replace the book file under the running worker with one that cannot
  // be read: the running core keeps its open file, a reopen fails.
  platform::write_atomic(dir.file("garbage"), "garbage\n");
  std::filesystem::rename(dir.file("garbage"), dir.file(BOOK_FILE));
  auto line = w.exchange(R"({"command": "configure", "changes": {"simulation": true}})");
  ASSERT_TRUE(line.has_value());
  expect_response_shape(*line);
  Json r = zeledge::parse_json(*line);
  // The command reports an error although the new configuration has already been saved. A caller
  // must not read this failure as "nothing changed"; the check of the stored file below shows
  // simulation switched on.
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "BookError");
  std::string out;
  EXPECT_EQ(w.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
  auto status = w.child().wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  // The new configuration is in place and a fresh worker opens it.
  EXPECT_EQ(load_edge_config(dir.path())["simulation"], true);
  // No import was made in this test, so the book can be removed without leaving the journal and
  // the book in disagreement.
  std::filesystem::remove(dir.file(BOOK_FILE));
  Worker fresh(dir.path());
  EXPECT_EQ(fresh.result(obj({{"command", "status"}}))["simulation"], true);
}

// ---- the core in this process -------------------------------------------------

class CoreTest : public ::testing::Test {
 protected:
  // Every test starts with a valid configuration on disk. Tests that need other settings overwrite
  // it before they open a Core.
  void SetUp() override { write_config(dir_, test_config()); }

  // Rows of the operations journal, read from the file itself.
  std::int64_t journal_rows() {
    // The journal is opened with the member and schema as its identity, the same pair the tests
    // use when they write to it directly. Callers close their Core, or let it go out of scope,
    // before counting.
    zeledge::Journal j(dir_.file(OPERATIONS_FILE), obj({{"member_id", OWN}, {"schema", EDGE_SCHEMA}}));
    return j.count();
  }

  // An empty kind or text is not compared, for cases where only the refusal or only its kind
  // matters. Only zeledge::Error counts as a refusal; an exception of another type leaves this
  // helper and fails the test.
  template <typename Fn>
  void expect_refusal(Fn&& fn, const std::string& kind, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "accepted; wanted " << kind << ": " << text;
    } catch (const zeledge::Error& e) {
      if (!kind.empty()) {
        EXPECT_EQ(e.kind(), kind) << e.what();
      }
      if (!text.empty()) {
        EXPECT_EQ(e.what(), text);
      }
    }
  }

  TempDir dir_;
  // Must stay below dir_: members are built in the order they are declared, and this one reads the
  // directory's path. They are destroyed in reverse order, so the fault scope ends before the
  // directory goes.
  platform::FaultScope faults_{dir_.path()};
};

TEST(EdgeWorkerConfig, DatesAndPeer) {
  struct Case {
    std::int64_t day;
    std::string date;
  };
  for (const Case& c : std::vector<Case>{{0, "1970-01-01"},
                                         {10, "1970-01-11"},
                                         {-1, "1969-12-31"},
                                         {11016, "2000-02-29"},
                                         {20654, "2026-07-20"},
                                         {2932896, "9999-12-31"}}) {
    // Each pair is checked in both directions. The days include one before 1970, a leap day in a
    // century year that is divisible by 400, and the last date with a four-digit year.
    EXPECT_EQ(date_of_day(c.day), c.date);
    EXPECT_EQ(day_of_date(c.date), c.day) << c.date;
  }
  // Shape and calendar are both checked. 2026 is no leap year, April has 30 days, and "20260720xx"
  // has the right length of ten characters but no dashes, so a length check alone would let it
  // through.
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-00-10", "2026-04-31", "2026-7-20", "20260720xx", ""}) {
    EXPECT_FALSE(day_of_date(bad).has_value()) << bad;
  }
  const std::string peer = synthetic_peer(OWN);
  // The peer is derived from the member id alone, so every open of the same directory names the
  // same one without having to store it.
  EXPECT_EQ(peer, "urn:zeledge:member:sim-" + platform::sha256_hex(OWN).substr(0, 16));
}

TEST_F(CoreTest, ImportRefusalsWriteNothing) {
  Core core(dir_.path());
  // One accepted import comes first, so that the reused id below has something to collide with. It
  // also sets the baseline of one record, one import and one journal row for the checks at the
  // end.
  ASSERT_EQ(core.import_document(contract_request("c-1"))["duplicate"], false);
  Json extra = contract_request("r");
  extra["note"] = "x";
  Json missing = contract_request("r");
  missing.erase("period");
  Json long_id = contract_request(std::string(201, 'a'));
  Json empty_period = contract_request("r");
  empty_period["period"] = "";
  Json number_system = contract_request("r");
  number_system["system"] = 5;
  Json bad_role = contract_request("r");
  bad_role["role"] = "BROKER";
  Json list_document = contract_request("r");
  list_document["document"] = Json::array();
  Json float_anywhere = contract_request("r");
  float_anywhere["document"]["note"] = 1.5;  // a field the adapter never reads
  Json huge_integer = contract_request("r");
  // This is 2^53, one more than the largest integer accepted, 9007199254740991. Beyond that, a
  // reader that holds numbers as doubles can no longer tell neighbouring integers apart.
  huge_integer["document"]["ref"] = zeledge::parse_json("9007199254740992");
  Json very_long_integer = contract_request("r");
  very_long_integer["document"]["ref"] = zeledge::parse_json("123456789012345678901234567890");
  Json other_content = contract_request("c-1", "C-2");
  Json unknown_system = import_request("r", acme_document("CONTRACT", "C-9"), "BUYER", BETA, "C-9");
  unknown_system["system"] = "NO-SUCH-ERP";
  Json number_originator = contract_request("r");
  number_originator["originator_doc_no"] = 12;

  struct Case {
    std::string name;
    Json request;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "ValueError", MSG_IMPORT_FIELDS},
      {"unknown field", extra, "ValueError", MSG_IMPORT_FIELDS},
      {"missing field", missing, "ValueError", MSG_IMPORT_FIELDS},
      {"201 characters", long_id, "ValueError", MSG_IMPORT_IDENTITY},
      {"empty text", empty_period, "ValueError", MSG_IMPORT_IDENTITY},
      {"number as system", number_system, "ValueError", MSG_IMPORT_IDENTITY},
      {"originator as number", number_originator, "ValueError", MSG_IMPORT_IDENTITY},
      {"role", bad_role, "ValueError", MSG_IMPORT_DOCUMENT_ROLE},
      {"document as list", list_document, "ValueError", MSG_IMPORT_DOCUMENT_ROLE},
      {"floating-point number", float_anywhere, "ValueError", MSG_IMPORT_VALUE},
      {"integer beyond 2^53 - 1", huge_integer, "ValueError", MSG_IMPORT_VALUE},
      {"integer beyond 64 bits", very_long_integer, "ValueError", MSG_IMPORT_VALUE},
      {"id reused for other content", other_content, "ValueError", MSG_IMPORT_ID_REUSED},
      {"unknown system", unknown_system, "AdapterError", ""},
      {"unregistered counterparty",
       import_request("r", acme_document("CONTRACT", "C-9"), "BUYER", "urn:zeledge:member:nobody", "C-9"),
       "MembershipError", ""},
      {"payment cannot name what it settles", import_request("r", acme_document("PAYMENT", "P-1"), "BUYER"),
       "GrammarError", ""},
      {"buyer's copy of a delivery note without the seller's number",
       import_request("r", acme_document("DELIVERY_NOTE", "D-1", std::nullopt, {{"SKU-1", "5", "EA"}}), "BUYER"),
       "GrammarError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal([&] { core.import_document(c.request); }, c.kind, c.message);
  }
  // A refused request does not put the core into its failed state. Only an import that breaks off
  // after it was journalled does that, as the test with the injected write fault shows.
  EXPECT_FALSE(core.failed());
  EXPECT_EQ(core.status()["records"], 1);
  EXPECT_EQ(core.status()["imports"], 1);
  // Grammar refusals carry their code.
  try {
    core.import_document(import_request("r", acme_document("PAYMENT", "P-1"), "BUYER"));
    ADD_FAILURE();
  } catch (const zeledge::GrammarError& e) {
    EXPECT_EQ(e.code(), zeledge::grammar::REFUSED_MISSING_FIELD);
  }
  core.close();
  // The refused requests left no row, so the checks run before the journal append. A bad request
  // that got into the journal would be applied again at every open.
  EXPECT_EQ(journal_rows(), 1);
}

TEST_F(CoreTest, IdentityEventAndRecordDuplicates) {
  Core core(dir_.path());
  // Three kinds of repetition follow: the same id with the same content, the same event under a
  // new id with other content, and the same record under a new id.
  const Json invoice = import_request("inv-1", acme_document("INVOICE", "I-1", "100.00"), "SELLER");
  EXPECT_EQ(core.import_document(invoice)["duplicate"], false);
  EXPECT_EQ(core.import_document(invoice)["duplicate"], true);
  // The same event under a new id with another amount.
  expect_refusal(
      [&] { core.import_document(import_request("inv-2", acme_document("INVOICE", "I-1", "120.00"), "SELLER")); },
      "ValueError", MSG_EVENT_DIFFERS);
  // The same record under a new id: accepted, but no entry and no seal.
  EXPECT_EQ(
      core.import_document(import_request("inv-3", acme_document("INVOICE", "I-1", "100.00"), "SELLER"))["duplicate"],
      false);
  // Records and imports count different things. inv-1 and inv-3 were both accepted and journalled,
  // which makes two imports, but they describe one record. inv-2 was refused and appears in
  // neither count.
  Json s = core.status();
  EXPECT_EQ(s["records"], 1);
  EXPECT_EQ(s["snapshots"], 1);
  EXPECT_EQ(s["imports"], 2);
  // The buyer's copy of a delivery note names the seller's number.
  Json note = import_request(
      "dn-1", acme_document("DELIVERY_NOTE", "GR-7", std::nullopt, {{"SKU-1", "5", "EA"}, {"SKU-2", "1.5", "KG"}}),
      "BUYER");
  note["originator_doc_no"] = "DN-77";
  EXPECT_EQ(core.import_document(note)["duplicate"], false);
  Json rows = core.book();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["direction"], "sale");
  // The quantities of all lines are joined in line order with " / ". Without an amount the row has
  // null there, while its currency is empty text.
  EXPECT_EQ(rows[1]["qty"], "5 / 1.5");
  EXPECT_TRUE(rows[1]["amount"].is_null());
  EXPECT_EQ(rows[1]["currency"], "");
  EXPECT_EQ(rows[1]["goods"], "DELIVERY_NOTE");
  core.close();
  // The rows are inv-1, inv-3 and dn-1. The repeated inv-1 added none, because a known id is
  // answered before anything is appended.
  EXPECT_EQ(journal_rows(), 3);
  // After a restart the index of journalled ids answers the same way.
  Core again(dir_.path());
  EXPECT_EQ(again.import_document(invoice)["duplicate"], true);
  expect_refusal([&] { again.import_document(import_request("inv-1", acme_document("INVOICE", "I-9"), "SELLER")); },
                 "ValueError", MSG_IMPORT_ID_REUSED);
  EXPECT_EQ(again.status()["imports"], 3);
}

TEST_F(CoreTest, CapacityLimits) {
  write_config(dir_, test_config({{"max_records", 1}}));
  {
    Core core(dir_.path());
    const Json first = contract_request("c-1");
    EXPECT_EQ(core.import_document(first)["duplicate"], false);
    expect_refusal([&] { core.import_document(contract_request("c-2", "C-2")); }, "ValueError", MSG_RECORD_CAPACITY);
    // A retry is still answered at full capacity: the duplicate check comes before the capacity
    // check. Otherwise a client that missed the first reply would be told that its saved import
    // was refused.
    EXPECT_EQ(core.import_document(first)["duplicate"], true);
  }
  // This writes a complete new configuration, so the record limit goes back to its default and
  // only the byte limit can refuse. One byte is less than the directory already holds.
  write_config(dir_, test_config({{"max_data_bytes", 1}}));
  Core core(dir_.path());
  expect_refusal([&] { core.import_document(contract_request("c-2", "C-2")); }, "ValueError", MSG_STORAGE_CAPACITY);
}

TEST_F(CoreTest, GenericMappingNamedLikeABuiltInSourceDoesNotReplaceIt) {
  // The mapping is too poor to read the contract below: it names a single column and an unrelated
  // document kind. The import can succeed only if the built-in source is still the one in use.
  Json broken = obj({{"columns", obj({{"company_code", "x"}})}, {"doc_kinds", obj({{"k", "CONTRACT"}})}});
  write_config(dir_, test_config({{"generic", obj({{ACME.c_str(), broken}})}}));
  Core core(dir_.path());
  EXPECT_EQ(core.import_document(contract_request("c-1"))["duplicate"], false);
  EXPECT_EQ(core.status()["sources"].back(), ACME);
}

TEST_F(CoreTest, ConfigureRules) {
  const Json mapping = obj(
      {{"columns", obj({{"company_code", "co"}, {"document_no", "no"}, {"doc_date", "date"}, {"doc_type", "type"}})},
       {"doc_kinds", obj({{"K", "CONTRACT"}})}});
  {
    Core core(dir_.path());
    struct Case {
      std::string name;
      Json changes;
      std::string kind;
      std::string message;
    };
    // "max_records" is a valid setting in the file but cannot be changed through this command. The
    // refusals come from different checks, some for the form of a change and some from the
    // registry, the adapters and the mapping, hence the different kinds.
    const std::vector<Case> cases = {
        {"not an object", Json::array(), "ValueError", MSG_CONFIG_FIELDS},
        {"unknown field", obj({{"max_records", 5}}), "ValueError", MSG_CONFIG_FIELDS},
        {"generic not an object", obj({{"generic", Json::array()}}), "ValueError", MSG_GENERIC_OBJECT},
        {"limit 0", obj({{"simulation_daily_limit", 0}}), "ValueError", MSG_DAILY_LIMIT},
        {"limit as text", obj({{"simulation_daily_limit", "5"}}), "ValueError", MSG_DAILY_LIMIT},
        {"simulation as 1", obj({{"simulation", 1}}), "ValueError", MSG_INVALID_PROFILE},
        {"counterparties as text", obj({{"counterparties", BETA}}), "ValueError", MSG_INVALID_PROFILE},
        {"bad counterparty", obj({{"counterparties", Json::array({"beta"})}}), "MembershipError", ""},
        {"unknown system", obj({{"system", "NO-SUCH-ERP"}}), "AdapterError", ""},
        {"mapping without kinds", obj({{"generic", obj({{"X-ERP", obj({{"columns", mapping["columns"]}})}})}}),
         "KeyError", "'doc_kinds'"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      expect_refusal([&] { core.configure(c.changes); }, c.kind, c.message);
    }
    // The stored file is unchanged after all the refusals, so every change is checked before
    // anything is written.
    EXPECT_EQ(load_edge_config(dir_.path())["counterparties"], Json::array({BETA}));
    // Counterparties are only added; a mapping can be added.
    core.configure(obj({{"counterparties", Json::array({"urn:zeledge:member:gamma"})},
                        {"generic", obj({{"X-ERP", mapping}})},
                        {"simulation_daily_limit", 7}}));
  }
  // A new Core reads its settings from the file, so the checks below prove that the changes were
  // stored and not just taken over in memory.
  Core core(dir_.path());
  Json s = core.status();
  EXPECT_EQ(s["counterparties"], Json::array({BETA, "urn:zeledge:member:gamma"}));
  EXPECT_EQ(s["sources"].back(), "X-ERP");
  EXPECT_EQ(s["simulation_daily_limit"], 7);
  // The added mapping reads documents of its system.
  Json request = import_request("x-1", obj({{"co", "XC"}, {"no", "XC-1"}, {"date", "2026-07-01"}, {"type", "K"}}),
                                "BUYER", "urn:zeledge:member:gamma", "XC-1");
  request["system"] = "X-ERP";
  EXPECT_EQ(core.import_document(request)["duplicate"], false);
  // An existing mapping can be neither changed nor dropped.
  Json changed = mapping;
  // Even adding a document kind counts as a change, since it would alter how documents of that
  // system are read.
  changed["doc_kinds"]["K2"] = "INVOICE";
  expect_refusal(
      [&] {
        core.configure(obj({{"generic", obj({{"X-ERP", changed}})}}));
      },
      "ValueError", MSG_MAPPING_REBOUND);
  // "generic" is compared as a whole with what is stored. An empty object leaves out X-ERP and is
  // therefore refused, unlike the empty counterparty list below, which changes nothing.
  expect_refusal([&] { core.configure(obj({{"generic", Json::object()}})); }, "ValueError", MSG_MAPPING_REBOUND);
  // An empty counterparty list removes nothing.
  core.configure(obj({{"counterparties", Json::array()}}));
  EXPECT_EQ(load_edge_config(dir_.path())["counterparties"], Json::array({BETA, "urn:zeledge:member:gamma"}));
}

TEST_F(CoreTest, SimulationSlotsDatesAndBudget) {
  // With a limit of one per day, the second slot of a day already meets the cap.
  write_config(dir_, test_config({{"simulation", true}, {"simulation_daily_limit", 1}}));
  const std::string peer = synthetic_peer(OWN);
  {
    Core core(dir_.path());
    struct Step {
      double now;
      Json want;
    };
    const Json fresh = obj({{"status", "LOCAL_SEALED"}, {"duplicate", false}});
    const Json again = obj({{"status", "LOCAL_SEALED"}, {"duplicate", true}});
    // The steps depend on their order. A slot is 864 seconds and a day 86400, so 864000 is slot
    // 1000 on day 10, and 864864 is slot 1001 on the same day. 950400 is slot 1100 on day 11. The
    // last step, 863999, falls on day 9 after day 11 has been used, so the clock has gone
    // backwards and nothing is recorded. A retry in the same slot does not use up the budget.
    const std::vector<Step> steps = {
        {864000.0, fresh},                                                                 // slot 1000, day 10
        {864863.9, again},                                                                 // same slot: a retry
        {864864.0, obj({{"status", "DAILY_LIMIT_REACHED"}, {"daily_limit", 1}})},          // next slot, same day
        {864000.0 + 86400.0, fresh},                                                       // next day
        {864000.0 - 1.0, obj({{"status", "CLOCK_REVIEW_REQUIRED"}, {"daily_limit", 1}})},  // a day earlier
    };
    for (const Step& s : steps) {
      EXPECT_EQ(core.simulate(s.now), s.want) << std::to_string(s.now);
    }
    expect_refusal([&] { core.simulate(1e300); }, "ValueError", PILOT_INVALID_RESERVATION);
    Json rows = core.book();
    // Only the two fresh steps made rows; the retry, the capped slot and the early clock left the
    // book alone.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["at"], "1970-01-11");
    EXPECT_EQ(rows[0]["counterparty"], peer);
    EXPECT_EQ(rows[0]["amount"], "100.00");
    EXPECT_EQ(rows[1]["at"], "1970-01-12");
    Json records = core.read("edge_records", std::nullopt)["content"];
    EXPECT_EQ(records[0]["originator_doc_no"], "sim-1000");
    EXPECT_EQ(core.status()["book"]["sealed_periods"], Json::array({"sim-1000", "sim-1100"}));
  }
  // The cap survives a restart.
  Core core(dir_.path());
  // This is slot 1101, still on day 11, whose single place was taken before the restart.
  EXPECT_EQ(core.simulate(864000.0 + 86400.0 + 864.0), obj({{"status", "DAILY_LIMIT_REACHED"}, {"daily_limit", 1}}));
}

// Synthetic records that predate the budget count against it once.
TEST_F(CoreTest, LegacyPilotRecordsCountAgainstTheBudget) {
  write_config(dir_, test_config({{"simulation", true}, {"simulation_daily_limit", 2}}));
  {
    Core core(dir_.path());
    zeledge::testbed::NativeFacts f;
    // The document number has the same "sim-" and slot form that simulate uses, but the record
    // comes in as an ordinary import, so the budget does not learn of it through a reservation.
    f.company_code = "PILOT";
    f.document_no = "sim-1000";
    f.doc_date = "1970-01-11";
    f.amount = "100.00";
    f.currency = "EUR";
    Json request =
        import_request("legacy", zeledge::testbed::native_document(ACME, "CONTRACT", f), "BUYER", BETA, "sim-1000");
    core.import_document(request);
    // The grammar checks a date's shape only; a day that does not exist
    // must not keep the worker from opening.
    f.document_no = "sim-7";
    f.doc_date = "2026-02-30";
    request =
        import_request("odd-date", zeledge::testbed::native_document(ACME, "CONTRACT", f), "BUYER", BETA, "sim-7");
    core.import_document(request);
  }
  // With the budget file gone, the next open has to count again from the records in the book. The
  // Core above is out of scope by now, so nothing holds these files.
  std::filesystem::remove(dir_.file(PILOT_BUDGET_FILE));
  std::filesystem::remove(dir_.file(std::string(PILOT_BUDGET_FILE) + ".lock"));
  // The same record written with an escaped letter still reads as "sim-".
  std::string book = platform::read_file(dir_.file(BOOK_FILE));
  for (std::size_t at = book.find("\"sim-1000\""); at != std::string::npos; at = book.find("\"sim-1000\"")) {
    book.replace(at, 10, "\"\\u0073im-1000\"");
  }
  platform::write_atomic(dir_.file(BOOK_FILE), book);
  Core core(dir_.path());
  // Day 10 already holds the legacy sim-1000: one more slot fits the cap of 2.
  EXPECT_EQ(core.simulate(864000.0 + 864.0)["duplicate"], false);
  EXPECT_EQ(core.simulate(864000.0 + 2 * 864.0), obj({{"status", "DAILY_LIMIT_REACHED"}, {"daily_limit", 2}}));
}

TEST_F(CoreTest, FailedApplyLatchesAndReplayFinishesTheImport) {
  {
    Core core(dir_.path());
    // The journal append is SQLite's own write; the book's append is the
    // first write of the file layer, and it fails.
    faults_.inject({platform::FaultOp::write, 1, true, 28});
    expect_refusal([&] { core.import_document(contract_request("c-1")); }, "", "");
    // The fault is gone before the next calls, so their refusals come from the state the core has
    // latched and not from another failed write.
    faults_.clear();
    EXPECT_TRUE(core.failed());
    expect_refusal([&] { core.import_document(contract_request("c-2", "C-2")); }, "RuntimeError",
                   MSG_IMPORT_INTERRUPTED);
    expect_refusal([&] { core.configure(obj({{"simulation", true}})); }, "RuntimeError", MSG_RESTART_BEFORE_CONFIG);
  }
  // The row is c-1, journalled before the book write failed. c-2 was turned away before it reached
  // the journal, so the next open has exactly one import to finish.
  EXPECT_EQ(journal_rows(), 1);
  Core core(dir_.path());
  Json s = core.status();
  EXPECT_EQ(s["records"], 1);
  EXPECT_EQ(s["snapshots"], 1);
  EXPECT_EQ(s["imports"], 1);
  EXPECT_EQ(s["book"]["verifies"], true);
  // The client saw an error for c-1, but sending it again is answered as a duplicate, because the
  // replay at the open has already completed it.
  EXPECT_EQ(core.import_document(contract_request("c-1"))["duplicate"], true);
}

TEST_F(CoreTest, ReplayRecordsWhatTheJournalHoldsAndTheBookLacks) {
  {
    Core core(dir_.path());
    core.import_document(contract_request("c-1"));
  }
  // A crash after the write-ahead append: the journal holds a request the
  // book has never seen.
  {
    // Written with the same identity that journal_rows uses and after the Core is closed, so the
    // next open takes the row as one of its own.
    zeledge::Journal j(dir_.file(OPERATIONS_FILE), obj({{"member_id", OWN}, {"schema", EDGE_SCHEMA}}));
    j.append(contract_request("c-2", "C-2"));
  }
  {
    Core core(dir_.path());
    Json s = core.status();
    EXPECT_EQ(s["records"], 2);
    EXPECT_EQ(s["snapshots"], 2);
    EXPECT_EQ(s["imports"], 2);
    EXPECT_EQ(core.book().size(), 2u);
  }
  // The book and all its side files lost: every journalled import is
  // applied again, in order, and sealed.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    // True for names that begin with the book's name, which covers the book and its side files.
    // The operations journal stays, and it is the only source for the rebuild.
    if (e.path().filename().string().rfind(BOOK_FILE, 0) == 0) {
      std::filesystem::remove(e.path());
    }
  }
  Core core(dir_.path());
  Json s = core.status();
  EXPECT_EQ(s["records"], 2);
  EXPECT_EQ(s["snapshots"], 2);
  EXPECT_EQ(s["book"]["verifies"], true);
  EXPECT_EQ(core.book().size(), 2u);
}

TEST_F(CoreTest, BookListsOnlyTheLatestRows) {
  Core core(dir_.path());
  // Three more than the listing holds, so exactly the first three imports must drop out.
  const int n = static_cast<int>(BOOK_ROWS) + 3;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    std::string no = "C-" + std::to_string(i);
    core.import_document(contract_request("c-" + std::to_string(i), no));
  }
  Json rows = core.book();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(BOOK_ROWS));
  Json records = core.read("edge_records", std::nullopt)["content"];
  ASSERT_EQ(records.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows run from oldest to newest among the latest ones, so row 0 belongs to record 3. The key
    // is computed anew from each record in the full listing, which ties the row to its record and
    // not just to its position.
    EXPECT_EQ(rows[i]["event_key"], zeledge::grammar::event_key_of(records[i + 3])) << i;
  }
}

// The book holds records but the journal of the imports that made them is
// gone: the open stops instead of answering every re-sent import as new.
TEST_F(CoreTest, LostOperationsJournalBesideABookStopsTheOpen) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> lose;
  };
  auto remove_journal = [](const TempDir& d) {
    // SQLite can keep recent writes in the "-wal" file, so the side files go together with the
    // database. Removing a file that does not exist is no error for std::filesystem::remove.
    for (const char* side : {"", "-wal", "-shm"}) {
      std::filesystem::remove(d.file(std::string(OPERATIONS_FILE) + side));
    }
  };
  const std::vector<Case> cases = {
      {"deleted", remove_journal},
      {"emptied",
       [&](const TempDir& d) {
         remove_journal(d);
         // SQLite takes an empty file for a new database, so checking whether the file exists
         // would not notice this loss. The open has to compare the journal with the book.
         platform::write_atomic(d.file(OPERATIONS_FILE), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_config(dir, test_config());
    {
      Core core(dir.path());
      core.import_document(contract_request("c-1"));
    }
    c.lose(dir);
    try {
      Core core(dir.path());
      ADD_FAILURE() << "opened; a re-sent import answers "
                    << zeledge::dumps(core.import_document(contract_request("c-1")));
    } catch (const zeledge::StateError& e) {
      EXPECT_EQ(e.what(), std::string(MSG_OPERATIONS_LOST));
    }
    // The worker names the refusal once, with no empty cause after it.
    const std::string log = dir.file("worker.err");
    // Standard error goes to a file here, unlike in Worker, because its exact text is what is
    // being checked.
    platform::SpawnOptions options;
    options.stderr_mode = platform::StderrMode::file;
    options.stderr_path = log;
    platform::ChildProcess child({worker_binary(), "--edge-worker", "--data", dir.path()}, options);
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(platform::read_file(log), "edge worker: cannot open " + dir.path() + ": " + MSG_OPERATIONS_LOST + "\n");
  }
}

// The folder and the worker's own files are private at every open, whatever
// modes they were left with.
TEST_F(CoreTest, ModesAreForcedAtEveryOpen) {
  { Core core(dir_.path()); }
  struct Case {
    std::string path;
    mode_t left;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {dir_.path(), 0777, 0700},
      {dir_.file(EDGE_CONFIG_FILE), 0644, 0600},
      {dir_.file(OPERATIONS_FILE), 0644, 0600},
      {dir_.file(std::string(OPERATIONS_FILE) + ".lock"), 0644, 0600},
      {dir_.file(PILOT_BUDGET_FILE), 0644, 0600},
  };
  // The modes are loosened only after the first Core has created the files and closed, so the
  // tightening seen below is the work of the second open.
  for (const Case& c : cases) {
    platform::set_mode(c.path, c.left);
  }
  Core core(dir_.path());
  for (const Case& c : cases) {
    EXPECT_EQ(platform::file_mode(c.path), c.want) << c.path;
  }
}

// A failed configuration write names the file the owner knows, never the
// temporary sibling it goes through.
TEST_F(CoreTest, FailedConfigurationWritesNameTheConfigurationFile) {
  struct Case {
    std::string name;
    // Each case writes below a different directory, so each needs the fault scope that belongs to
    // it.
    platform::FaultScope* faults;
    std::function<void()> write;
  };
  TempDir first;
  platform::FaultScope first_faults(first.path());
  Core core(dir_.path());
  // The first case opens a directory that does not exist yet, where the default configuration is
  // written for the first time. The second replaces an existing file through a running core.
  const std::vector<Case> cases = {
      {"first start", &first_faults, [&] { Core opened(first.path() + "/edge"); }},
      {"configure", &faults_,
       [&] {
         core.configure(obj({{"simulation", true}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.faults->inject({platform::FaultOp::write, 1, true, 5});
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      const std::string text = e.what();
      // The colon after the name makes sure that the message has the plain file name, since a
      // temporary sibling would have more text before the colon.
      EXPECT_NE(text.find(std::string(EDGE_CONFIG_FILE) + ":"), std::string::npos) << text;
      EXPECT_EQ(text.find(".new-"), std::string::npos) << text;
      EXPECT_EQ(text.find(".tmp"), std::string::npos) << text;
    }
    // The fault is lifted before the next case, so one case cannot fail through another's setting.
    c.faults->clear();
  }
}

// Texts a person can act on: a `now` beyond any number is "too large", not
// "not a number".
TEST(EdgeWorkerProtocol, RefusalTextsSayWhatWasWrong) {
  TempDir dir;
  write_config(dir, test_config({{"simulation", true}}));
  Worker w(dir.path());
  struct Case {
    std::string line;
    std::string kind;
    std::string message;
  };
  // 400 nines are valid JSON but lie beyond the largest double, about 1.8e308. The text "1" is
  // refused as well: it is not converted to a number.
  const std::vector<Case> cases = {
      {R"({"command": "tick", "now": )" + std::string(400, '9') + "}", "ValueError", MSG_NOW_TOO_LARGE},
      {R"({"command": "tick", "now": "1"})", "TypeError", MSG_NOW_NUMBER},
  };
  for (const Case& c : cases) {
    auto line = w.exchange(c.line);
    ASSERT_TRUE(line.has_value()) << c.line.substr(0, 40);
    Json r = zeledge::parse_json(*line);
    EXPECT_EQ(r["error"], c.kind);
    EXPECT_EQ(r["message"], c.message);
  }
  EXPECT_EQ(w.finish().code, 0);
}

// A name given twice in an import request is refused before anything is
// journalled, at the request's own level and inside the document alike: the
// line a person reads and the value kept would differ.
TEST(EdgeWorkerProtocol, ImportRequestWithARepeatedNameIsRefused) {
  TempDir dir;
  write_config(dir, test_config());
  Worker w(dir.path());
  // The requests are made by editing text, because a Json object built in memory keeps one value
  // for each name and could not carry the repetition.
  const std::string line = zeledge::dumps(obj({{"command", "import"}, {"request", contract_request("r-1")}}));
  // A second, earlier member of the same name with another value.
  auto repeat = [&](const std::string& member, const std::string& other) {
    // Puts the other value in front of the genuine member, for example "period": "2026-01",
    // "period": "2026-07". A parser that keeps the last value would then silently take the genuine
    // one, so only a check for repeated names notices.
    const std::size_t at = line.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    const std::string name = member.substr(0, member.find(':'));
    return line.substr(0, at) + name + ": " + other + ", " + line.substr(at);
  };
  const std::size_t amount = line.find(R"(: "100.00")");
  ASSERT_NE(amount, std::string::npos);
  // Finds the native field name of the amount without spelling it out. The position "amount" is
  // the colon after the name, so the inner search finds the closing quote just before it and the
  // outer one the opening quote.
  const std::size_t amount_name = line.rfind('"', line.rfind('"', amount - 1) - 1);
  const std::string amount_member = line.substr(amount_name, amount - amount_name) + R"(: "100.00")";
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {repeat(R"("period": "2026-07")", R"("2026-01")"),
       "member name 'period' appears twice in one object at $.request"},
      {repeat(amount_member, R"("999.00")"), "member name '" + amount_member.substr(1, amount_member.find('"', 1) - 1) +
                                                 "' appears twice in one object at $.request.document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = w.exchange(c.line);
    ASSERT_TRUE(reply.has_value());
    expect_response_shape(*reply);
    Json r = zeledge::parse_json(*reply);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], zeledge::kinds::JSON_DECODE);
    EXPECT_EQ(r["message"], c.message);
  }
  Json status = w.result(obj({{"command", "status"}}));
  // Both counts are needed: a journalled but unapplied request would show up as an import even
  // with no record in the book.
  EXPECT_EQ(status["records"], 0);
  EXPECT_EQ(status["imports"], 0) << "nothing was journalled";
  // The same request without the repetition is taken as new.
  Json saved = w.result(obj({{"command", "import"}, {"request", contract_request("r-1")}}));
  // A result of false also shows that the refused lines did not use up the id r-1, so a corrected
  // request can be sent under the same id.
  EXPECT_EQ(saved["duplicate"], false);
  EXPECT_EQ(w.result(obj({{"command", "status"}}))["records"], 1);
  EXPECT_EQ(w.finish().code, 0);
}

}  // namespace
}  // namespace kavzeledge
