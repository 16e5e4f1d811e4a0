// `kavzeledge market-bind` and `kavzeledge rail-edge` as real processes:
// the binding against a fake Vudarir that checks the key and the signature
// with openssl, the rail evidence views over the fake company edge, checked
// by Python against the files, and refreshes beside another writer: recorder
// processes, or `kavzeledge studio` answering questions.
#include "kavzeledge/cli_more.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/rail_edge.h"
#include "kavzeledge/wallet_market.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/market_peer.h"
#include "support/python_service.h"
#include "support/run.h"
#include "support/studio_program.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string INSTALL_HASH = std::string(32, 'a') + std::string(32, '7');

std::string program() {
  return testsupport::binary("kavzeledge");
}

// Every entry under dir (relative paths), for "nothing was created".
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string sha256sum(const std::string& path) {
  return testsupport::run("sha256sum " + path, "").out.substr(0, 64);
}

// ---- market-bind

struct Wallet {
  TempDir dir{"market-bind"};
  std::string data = dir.file("data");
  std::string seed_file = data + "/hackathon-device.key";
  std::string binding_file = data + "/chamber-device-bind.json";
  std::string public_key;
  testsupport::PythonService vudarir{"fake_enroll_vudarir.py",
                                     {"--workdir", dir.file("fake"), "--seed-file", seed_file}};

  Wallet() {
    std::shared_ptr<HackathonClient> client = HackathonClient::open(data);
    public_key = client->public_key();
  }

  RunResult bind(const std::string& url, const std::string& install_hash = INSTALL_HASH) const {
    return testsupport::run(program() + " market-bind --data " + data + " --chamber-url " + url +
                                " --member-id acme --edge-id conn-acme --install-version 1.4.0 --install-hash " +
                                install_hash,
                            "");
  }
};

TEST(MarketBind, BindsTheWalletKeyAtAVudarirThatChecksItWithOpenssl) {
  Wallet w;
  RunResult r = w.bind(w.vudarir.base_url() + "/");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json printed = json::parse(r.out);

  json log = w.vudarir.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/enroll/device");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  // The fake's own checks: the public half of the seed derived by openssl
  // pkey, the RFC 8785 bytes, the signature verified by openssl pkeyutl.
  const json& checks = log[0]["checks"];
  for (const char* name : {"public_key_derived", "json", "body_is_rfc8785", "fields", "device_pub_hex", "signature"}) {
    EXPECT_EQ(checks.value(name, false), true) << name << ": " << checks;
  }
  ASSERT_EQ(log[0]["status"], 200);
  EXPECT_EQ(printed, log[0]["answer"]);
  EXPECT_EQ(printed["device_ref"], "dev-1");
  EXPECT_EQ(r.out, zeledge::dumps(printed, {.sort_keys = true, .indent = 1}) + "\n");

  // The binding file: the answer's members a binding's readers accept (the
  // answer's "status" is not one) plus the unsigned document, mode 0600.
  EXPECT_EQ(platform::file_mode(w.binding_file), 0600u);
  json binding = json::parse(platform::read_file(w.binding_file));
  ASSERT_TRUE(log[0]["answer"].contains("status"));
  json expected = log[0]["answer"];
  expected.erase("status");
  expected["device_doc"] = {{"member_id", "acme"},          {"device_pub_hex", w.public_key},
                            {"edge_id", "conn-acme"},       {"install_version", "1.4.0"},
                            {"install_hash", INSTALL_HASH}, {"capabilities", {"zoderid"}}};
  EXPECT_EQ(binding, expected);

  // A wallet market built afterwards on that directory passes its identity
  // check, against the real edge worker keeping acme's book.
  json studio = json::parse(example_config(w.data));
  studio["member_id"] = "acme";
  testsupport::write_text(w.data + "/config.json", studio.dump(2));
  platform::make_dirs(w.data + "/edge", 0700);
  json edge_config = {{"schema", "studio-edge.v1"},
                      {"member_id", "urn:zeledge:member:acme"},
                      {"counterparties", {"urn:zeledge:member:bolt"}},
                      {"system", "DUZI-ZOVOZO"},
                      {"simulation", false},
                      {"simulation_interval_seconds", 864},
                      {"simulation_daily_limit", 100},
                      {"max_records", 100000},
                      {"max_data_bytes", 1073741824},
                      {"generic", json::object()}};
  testsupport::write_text(w.data + "/edge/edge-config.json", edge_config.dump());
  EdgeProcessOptions options;
  options.command = {testsupport::binary("kavzeledge-desktop"), "--edge-worker"};
  EdgeProcess edge(w.data + "/edge", options);
  TempDir peer_dir;
  testsupport::MarketPeer peer(peer_dir.path());
  const json proposals =
      json::array({testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"))});
  peer.config({"acme", "conn-acme", ""}, proposals, peer_dir.file("acme.json"));
  std::string failure;
  try {
    WalletMarket market(zeledge::market::load_config(peer_dir.file("acme.json")), HackathonClient::open(w.data), edge);
    market.check_identity();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "");
  edge.close();
}

TEST(MarketBind, ARefusalPrintsOnlyItsCodeAndWritesNoBinding) {
  Wallet w;
  std::string closed_url;
  {
    TempDir gone;
    testsupport::PythonService stopped("fake_enroll_vudarir.py", {"--workdir", gone.path(), "--seed-file", "-"});
    closed_url = stopped.base_url();
  }
  struct Case {
    const char* name;
    json mode;  // null: no request may reach the fake
    std::string url;
    std::string install_hash;
    std::string code;  // err is this code and a line feed; a trailing ":" only starts it
  };
  const std::string url = w.vudarir.base_url();
  const Case cases[] = {
      {"answered 409", {{"mode", "refuse"}, {"status", 409}}, url, INSTALL_HASH, "CHAMBER_DEVICE_BIND_REFUSED:409"},
      {"another member", {{"mode", "other_member"}}, url, INSTALL_HASH, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"no device_ref", {{"mode", "no_device_ref"}}, url, INSTALL_HASH, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"not running", nullptr, closed_url, INSTALL_HASH, "CHAMBER_DEVICE_BIND_UNREACHABLE:"},
      {"upper-case install hash", nullptr, url, std::string(64, 'A'), "INSTALL_HASH_MUST_BE_SHA256_HEX"},
      {"short install hash", nullptr, url, std::string(63, 'a'), "INSTALL_HASH_MUST_BE_SHA256_HEX"},
  };
  for (const Case& c : cases) {
    const std::size_t before = w.vudarir.log().size();
    if (!c.mode.is_null()) {
      w.vudarir.control("/control/mode", c.mode);
    }
    RunResult r = w.bind(c.url, c.install_hash);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.code.back() == ':') {
      EXPECT_EQ(r.err.rfind(c.code, 0), 0u) << c.name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.code + "\n") << c.name;
    }
    EXPECT_FALSE(platform::entry_exists(w.binding_file)) << c.name;
    EXPECT_EQ(w.vudarir.log().size(), before + (c.mode.is_null() ? 0 : 1)) << c.name;
  }

  // A directory without a wallet key: refused, and neither the folder nor a
  // key is made.
  RunResult none = testsupport::run(program() + " market-bind --data " + w.dir.file("nowhere") + " --chamber-url " +
                                        url + " --member-id acme --edge-id conn-acme --install-version 1.4.0" +
                                        " --install-hash " + INSTALL_HASH,
                                    "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, std::string(cli::WALLET_KEY_REQUIRED) + "\n");
  EXPECT_FALSE(platform::entry_exists(w.dir.file("nowhere")));

  // Usage errors: a missing option, a missing or empty value.
  const std::string all = " --data " + w.data + " --chamber-url " + url +
                          " --member-id acme --edge-id conn-acme --install-version 1.4.0 --install-hash " +
                          INSTALL_HASH;
  for (const char* name :
       {"--data", "--chamber-url", "--member-id", "--edge-id", "--install-version", "--install-hash"}) {
    const std::string option = name;
    std::string without = all;
    std::size_t at = without.find(" " + option + " ");
    std::size_t next = without.find(" --", at + option.size() + 2);
    const std::string value_part = without.substr(at, next == std::string::npos ? std::string::npos : next - at);
    without.erase(at, value_part.size());
    for (const std::string& args : {without, without + " " + option, without + " " + option + " ''"}) {
      RunResult r = testsupport::run(program() + " market-bind" + args, "");
      EXPECT_EQ(r.status, 2) << args << ": " << r.err;
      EXPECT_EQ(r.out, "") << args;
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << args << ": " << r.err;
    }
  }
  EXPECT_FALSE(platform::entry_exists(w.binding_file));
}

// ---- rail-edge

// A Studio data directory with its configuration; with settings, a
// rail-edge.json over the fake company edge (intake and read plane).
struct RailStudio {
  TempDir dir{"rail-edge-cli"};
  std::string data = dir.file("data");
  std::string config = dir.file("config.json");
  std::unique_ptr<testsupport::PythonService> fake;

  explicit RailStudio(bool with_settings) {
    platform::make_dirs(data, 0700);
    json c = json::parse(example_config(data));
    c["member_id"] = "acme";
    testsupport::write_text(config, c.dump(2));
    if (with_settings) {
      fake = std::make_unique<testsupport::PythonService>("fake_rail_edge.py", std::vector<std::string>{});
      json ports = fake->control("/control/ports");
      json settings = {{"schema", "studio-rail-edge.v1"},
                       {"provider", "acme-studio"},
                       {"intake_url", fake->base_url() + "/v1/logs"},
                       {"read_host", "127.0.0.1"},
                       {"read_port", ports["plane"]}};
      testsupport::write_text(data + "/rail-edge.json", settings.dump());
    }
  }

  RunResult run(const std::string& verb) const {
    return testsupport::run(program() + " rail-edge --config " + config + " " + verb, "");
  }
  json view(const std::string& verb) const {
    RunResult r = run(verb);
    EXPECT_EQ(r.status, 0) << verb << ": " << r.err;
    EXPECT_EQ(r.err, "") << verb;
    return json::parse(r.out);
  }
  // Runs the Python check over one show output; "OK N" when it agrees.
  std::string check_show(const std::string& out) const {
    std::string path = dir.file("show.json");
    testsupport::write_text(path, out);
    RunResult r = testsupport::run(
        "python3 " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/kavzeledge/rail_edge_show_check.py " + data + " " + path,
        "");
    return r.out + r.err;
  }
  std::string file(const std::string& name) const { return data + "/rail-edge/" + name; }
};

// Records count answers as the Studio would; one "RECORDED <action id>
// <question>" line each.
std::vector<std::string> record_answers(const std::string& data, int count, const std::string& tag) {
  std::unique_ptr<RailEdge> edge = RailEdge::from_dir(data, "acme");
  if (!edge) {
    throw std::runtime_error("no rail-edge.json in " + data);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string question = "question " + tag + "-" + std::to_string(i);
    json row =
        edge->record(i % 2 == 0 ? "faq" : "kav", question,
                     {{"answered", true}, {"module", "m-" + std::to_string(i)}, {"text", "answer to " + question}});
    lines.push_back("RECORDED " + row["action_id"].get<std::string>() + " " + question);
  }
  return lines;
}

// Records answers the way the Studio does, in a process of its own. Started as
//   <binary> --gtest_also_run_disabled_tests --gtest_filter=RailRecorder.DISABLED_Records
// with ZELEDGE_RAIL_DATA, ZELEDGE_RAIL_COUNT and ZELEDGE_RAIL_TAG set.
TEST(RailRecorder, DISABLED_Records) {
  const char* data = std::getenv("ZELEDGE_RAIL_DATA");
  ASSERT_NE(data, nullptr) << "run only as a helper process";
  for (const std::string& line :
       record_answers(data, std::atoi(std::getenv("ZELEDGE_RAIL_COUNT")), std::getenv("ZELEDGE_RAIL_TAG"))) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

TEST(RailEdgeCommand, WithoutSettingsEveryVerbRefusesAndCreatesNothing) {
  RailStudio s(false);
  const std::vector<std::string> before = listing(s.dir.path());
  for (const char* verb : {"status", "refresh", "show"}) {
    RunResult r = s.run(verb);
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "no rail-edge.json in the data directory: no edge configured\n") << verb;
  }
  EXPECT_EQ(listing(s.dir.path()), before);

  // Usage errors: no verb, an unknown one, a second one, no configuration.
  for (const std::string& args : {"rail-edge --config " + s.config, "rail-edge --config " + s.config + " list",
                                  "rail-edge --config " + s.config + " status show", std::string("rail-edge status"),
                                  "rail-edge --config " + s.config + " --data x show"}) {
    RunResult r = testsupport::run(program() + " " + args, "");
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << args << ": " << r.err;
  }
  // A configuration that does not load, and settings that do not either.
  RunResult missing = testsupport::run(program() + " rail-edge --config " + s.dir.file("none.json") + " show", "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("CONFIG_UNREADABLE:", 0), 0u) << missing.err;
  testsupport::write_text(s.data + "/rail-edge.json", R"({"schema": "other"})");
  RunResult bad = s.run("status");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "rail-edge.json: schema must be studio-rail-edge.v1\n");
}

TEST(RailEdgeCommand, RefreshThenShowAgreeWithTheFiles) {
  RailStudio s(true);
  record_answers(s.data, 3, "a");
  // The intake took all three; the edge books them, and confirms the first.
  json booked = s.fake->control("/control/ingest", json::object());
  ASSERT_EQ(booked["records"].size(), 3u);

  json refreshed = s.view("refresh");
  EXPECT_EQ(refreshed["reconcile"]["complete"], true) << refreshed;
  EXPECT_EQ(refreshed["reconcile"]["matched"], 3);
  EXPECT_EQ(refreshed["summary"]["ON_EDGE"], 3);
  s.fake->control("/control/confirm", {{"seq", booked["records"][0]["seq"]}});
  EXPECT_EQ(s.view("refresh")["confirm"], json({{"confirmed", 1}, {"waiting", 2}}));

  RunResult show = s.run("show");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(s.check_show(show.out), "OK 3\n");
  json shown = json::parse(show.out);
  EXPECT_EQ(shown["summary"]["CONFIRMED"], 1);
  // The check itself refuses another layout and a state the files do not hold.
  EXPECT_EQ(s.check_show(shown.dump(2) + "\n").rfind("FAIL ", 0), 0u);
  json tampered = shown;
  tampered["actions"][2]["state"] = "SENT";
  EXPECT_EQ(s.check_show(zeledge::dumps(tampered, {.sort_keys = true, .indent = 1}) + "\n").rfind("FAIL ", 0), 0u);
  EXPECT_EQ(shown["actions"][1]["confirm_status"], "PENDING");

  json status = s.view("status");
  EXPECT_EQ(status["edge"]["reachable"], true);
  EXPECT_EQ(status["edge"]["records"], "3");
  EXPECT_EQ(status["summary"], shown["summary"]);

  // A torn tail (a writer that died mid-line) is ignored by the readers and
  // left where it is: only a writer cuts it.
  const std::string half = R"({"action_id": "x)";
  { std::ofstream(s.file("ledger.jsonl"), std::ios::app) << half; }
  const std::string torn = sha256sum(s.file("ledger.jsonl"));
  json torn_show = s.view("show");
  EXPECT_EQ(torn_show["actions"], shown["actions"]);
  EXPECT_EQ(torn_show["summary"]["torn_tail_bytes"]["ledger.jsonl"], half.size());
  EXPECT_EQ(s.view("status")["summary"]["torn_tail_bytes"]["ledger.jsonl"], half.size());
  EXPECT_EQ(sha256sum(s.file("ledger.jsonl")), torn);
}

TEST(RailEdgeCommand, ACorruptLedgerRowStopsEveryVerbAndChangesNothing) {
  RailStudio s(true);
  record_answers(s.data, 2, "c");
  // A complete row that does not parse, after the rows the two wrote.
  const std::string rows = platform::read_file(s.file("ledger.jsonl"));
  const std::string corrupt_row = std::to_string(std::count(rows.begin(), rows.end(), '\n') + 1);
  { std::ofstream(s.file("ledger.jsonl"), std::ios::app) << "{\"action_id\": \n"; }
  const std::string ledger = sha256sum(s.file("ledger.jsonl"));
  const std::string archive = sha256sum(s.file("actions.jsonl"));
  for (const char* verb : {"status", "show", "refresh"}) {
    RunResult r = s.run(verb);
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "ledger.jsonl: row " + corrupt_row +
                         " is corrupt (JSONDecodeError); the file needs the owner's attention\n")
        << verb;
  }
  EXPECT_EQ(sha256sum(s.file("ledger.jsonl")), ledger);
  EXPECT_EQ(sha256sum(s.file("actions.jsonl")), archive);
}

TEST(RailEdgeCommand, StatusAndShowReadWhileAWriterHoldsTheLockAndRefreshWaits) {
  RailStudio s(true);
  record_answers(s.data, 1, "l");
  // The lock a Studio holds while it records.
  std::optional<platform::WaitingFileLock> writer;
  writer.emplace(s.file(".lock"));
  platform::ChildProcess refresh({program(), "rail-edge", "--config", s.config, "refresh"});
  EXPECT_EQ(s.view("show")["summary"]["actions"], 1);
  EXPECT_EQ(s.view("status")["edge"]["reachable"], true);
  EXPECT_FALSE(refresh.wait_for(std::chrono::milliseconds(0)).has_value());
  // Released: the refresh goes on and ends.
  writer.reset();
  std::optional<platform::ExitStatus> refresh_status = refresh.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(refresh_status.has_value());
  EXPECT_TRUE(refresh_status->exited);
  EXPECT_EQ(refresh_status->code, 0);
}

TEST(RailEdgeCommand, RefreshesBesideAWriterInAnotherProcessSeeEveryAnswerOnce) {
  RailStudio s(true);
  constexpr int PER_WRITER = 8;
  std::vector<RunResult> writers(2);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      writers[i] =
          testsupport::run("ZELEDGE_RAIL_DATA=" + s.data + " ZELEDGE_RAIL_COUNT=" + std::to_string(PER_WRITER) +
                               " ZELEDGE_RAIL_TAG=w" + std::to_string(i) + " " + platform::self_executable() +
                               " --gtest_also_run_disabled_tests --gtest_filter=RailRecorder.DISABLED_Records",
                           "");
      ++done;
    });
  }
  int refreshes = 0;
  for (int round = 0; round < 400 && done.load() < 2; ++round) {
    s.fake->control("/control/ingest", json::object());
    RunResult refresh = s.run("refresh");
    EXPECT_EQ(refresh.status, 0) << refresh.err;
    EXPECT_TRUE(json::accept(refresh.out)) << refresh.out;
    RunResult show = s.run("show");
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(json::accept(show.out)) << show.out;
    ++refreshes;
  }
  for (std::thread& t : threads) {
    t.join();
  }
  s.fake->control("/control/ingest", json::object());
  json last = s.view("refresh");
  EXPECT_EQ(last["reconcile"]["complete"], true) << last;
  EXPECT_GT(refreshes, 0);

  std::map<std::string, std::string> recorded;  // action id -> question
  for (const RunResult& w : writers) {
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    std::istringstream lines(w.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("RECORDED ", 0) == 0) {
        std::istringstream words(line.substr(9));
        std::string id;
        words >> id;
        EXPECT_TRUE(recorded.emplace(id, line).second) << line;
      }
    }
  }
  ASSERT_EQ(recorded.size(), 2u * PER_WRITER);
  RunResult show = s.run("show");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(s.check_show(show.out), "OK " + std::to_string(2 * PER_WRITER) + "\n");
  json actions = json::parse(show.out)["actions"];
  std::map<std::string, int> seen;
  for (const json& a : actions) {
    ++seen[a["action_id"].get<std::string>()];
    EXPECT_EQ(a["state"], "ON_EDGE") << a;
  }
  for (const auto& [id, line] : recorded) {
    EXPECT_EQ(seen[id], 1) << line;
  }
  EXPECT_EQ(seen.size(), recorded.size());
  // The edge booked each commitment once: every send happened once.
  EXPECT_EQ(s.fake->log().size(), 2u * PER_WRITER);
}

// `kavzeledge studio` on the same data directory answers questions while
// the command line refreshes and shows. Each show runs while this test holds
// the writer lock, as a recording Studio does: it must end all the same, so
// it takes no lock and no refresh ever waits on one.
TEST(RailEdgeCommand, RefreshesBesideTheStudioAnsweringSeeEveryAnswerOnce) {
  RailStudio s(true);
  std::ofstream(s.dir.file("pack.json")) << R"([{"ref": "P-1", "text": "question answers"}])";
  json config = json::parse(platform::read_file(s.config));
  config["foundry_mcp_url"] = "file://" + s.dir.file("pack.json");
  config["zoderid_web_url"] = "";
  config["studio_port"] = testsupport::free_loopback_port();
  testsupport::write_text(s.config, config.dump(2));
  testsupport::StudioProgram studio(s.config, s.dir.file("studio.err"));

  constexpr int ANSWERS = 12;
  std::vector<json> answers(ANSWERS);
  std::atomic<bool> asked{false};
  std::thread asker([&] {
    for (int i = 0; i < ANSWERS; ++i) {
      answers[i] = studio.ask(i % 2 == 0 ? "kav" : "faq", "question " + std::to_string(i) + " answers?");
    }
    asked = true;
  });
  int rounds = 0;
  for (; rounds < 400 && !asked.load(); ++rounds) {
    s.fake->control("/control/ingest", json::object());
    RunResult refresh = s.run("refresh");
    EXPECT_EQ(refresh.status, 0) << refresh.err;
    EXPECT_TRUE(json::accept(refresh.out)) << refresh.out;

    std::optional<platform::WaitingFileLock> writer;
    writer.emplace(s.file(".lock"));
    platform::ChildProcess show({program(), "rail-edge", "--config", s.config, "show"});
    std::string out;
    std::string line;
    while (show.read_line(line, std::chrono::seconds(30)) == platform::ChildProcess::ReadResult::line) {
      out += line + "\n";
    }
    std::optional<platform::ExitStatus> shown = show.wait_for(std::chrono::seconds(5));
    writer.reset();
    // Not an ASSERT: the asking thread is joined below in every case.
    EXPECT_TRUE(shown.has_value()) << "a show waited on the writer lock";
    if (!shown.has_value()) {
      break;
    }
    EXPECT_TRUE(shown->exited && shown->code == 0);
    EXPECT_TRUE(json::accept(out)) << out;
  }
  asker.join();
  EXPECT_GT(rounds, 0);
  s.fake->control("/control/ingest", json::object());
  json last = s.view("refresh");
  EXPECT_EQ(last["reconcile"]["complete"], true) << last;

  // Every answer carries the stamp of its action; each appears once.
  std::map<std::string, int> stamped;  // commitment -> question number
  for (int i = 0; i < ANSWERS; ++i) {
    ASSERT_TRUE(answers[i].is_object()) << i;
    // Not the refusal of an unknown agent: the agent itself answered.
    EXPECT_EQ(answers[i].value("why", "").rfind("no agent named", 0), std::string::npos) << answers[i].dump();
    const json& stamp = answers[i].value("evidence", json());
    ASSERT_TRUE(stamp.is_object()) << answers[i].dump();
    EXPECT_NE(stamp.value("state", ""), "NOT_RECORDED") << stamp;
    EXPECT_EQ(stamp.value("local_seq", 0), i + 1) << stamp;
    EXPECT_TRUE(stamped.emplace(stamp.value("commitment", ""), i).second) << stamp;
  }
  RunResult show = s.run("show");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(s.check_show(show.out), "OK " + std::to_string(ANSWERS) + "\n");
  std::map<std::string, int> seen;
  const json shown = json::parse(show.out);
  for (const json& a : shown["actions"]) {
    ++seen[a["commitment"].get<std::string>()];
    EXPECT_EQ(a["state"], "ON_EDGE") << a;
    EXPECT_EQ(a["agent"], a["local_seq"].get<int>() % 2 == 1 ? "kav" : "faq") << a;
  }
  for (const auto& [commitment, i] : stamped) {
    EXPECT_EQ(seen[commitment], 1) << "answer " << i;
  }
  EXPECT_EQ(seen.size(), stamped.size());
  // The edge booked each commitment once: every send happened once.
  EXPECT_EQ(s.fake->log().size(), static_cast<std::size_t>(ANSWERS));

  std::optional<platform::ExitStatus> end = studio.stop();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << studio.stderr_text();
}

}  // namespace
}  // namespace kavzeledge
