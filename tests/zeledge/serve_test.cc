// The core process and the page command as real child processes: faces on
// free ports, the agent runner against the running core, the device key,
// exposed bind addresses, the market switch, usage errors and clean stops.
#include "zeledge/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/market_peer.h"
#include "support/run.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/json.h"
#include "zeledge/market_worker.h"
#include "zeledge/mcp/tcp.h"
#include "zeledge/testbed_network.h"

namespace zeledge::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ZELEDGE = testsupport::binary("zeledge");

// A zeledge child whose standard error comes through its output pipe, so
// the announced ports can be read as lines.
class Program {
 public:
  // exec replaces the shell with the command, so a signal from stop() reaches the program itself
  // and not a waiting shell. An env prefix keeps this true, because env runs its command in the
  // same process. 2>&1 merges both streams into the one pipe that is read.
  explicit Program(const std::string& command) : child_({"/bin/sh", "-c", "exec " + command + " 2>&1"}) {}

  // Reads lines until one matches; everything read is kept in text().
  std::smatch wait_for(const std::string& pattern) {
    std::regex re(pattern);
    std::smatch m;
    // One deadline covers the whole wait: each read gets what is left of the 30 seconds, so a
    // program that keeps printing other lines cannot extend it. text_ is searched before the first
    // read, so a line read during an earlier wait still matches at once.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::regex_search(text_, m, re)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string line;
      if (left.count() <= 0 || child_.read_line(line, left) != platform::ChildProcess::ReadResult::line) {
        // The failure is non-fatal because this function returns a value. The match handed back is
        // then empty, with size 0, which is why callers test size() before using a group.
        ADD_FAILURE() << "no line matching " << pattern << " in:\n" << text_;
        return m;
      }
      text_ += line + "\n";
    }
    // Keep the match valid after later reads.
    matched_ = text_;
    // A smatch holds iterators into the string it searched, and text_ may reallocate as it grows,
    // so the search is repeated on the copy. The next successful wait_for() overwrites that copy;
    // start_core() therefore converts each group before it waits again.
    std::regex_search(matched_, m, re);
    return m;
  }
  // Signals the program and returns how it ended; the rest of its output is
  // added to text().
  platform::ExitStatus stop(int signal = SIGTERM) {
    child_.kill(signal);
    std::string line;
    // Output is drained before the process is waited for, since a child blocked on a full pipe
    // could not exit. The loop ends with the first read that yields no line within 10 seconds.
    while (child_.read_line(line, 10s) == platform::ChildProcess::ReadResult::line) {
      text_ += line + "\n";
    }
    text_ += line;
    auto status = child_.wait_for(10s);
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    return status.value_or(platform::ExitStatus{});
  }
  const std::string& text() const { return text_; }

 private:
  platform::ChildProcess child_;
  std::string text_;
  std::string matched_;
};

// A port of 0 or an empty key means that the matching line was not seen.
struct Core {
  std::unique_ptr<Program> program;
  int ui_port = 0;
  int mcp_port = 0;
  std::string key;
};

Core start_core(const std::string& env = "", const std::string& args = "--demo") {
  Core core;
  core.program = std::make_unique<Program>((env.empty() ? "" : "env " + env + " ") + ZELEDGE + " serve " + args +
                                           " --ui-port 0 --mcp-port 0");
  auto ui = core.program->wait_for(R"(  UI    http://[^:]+:(\d+)   \(the human's port\))");
  core.ui_port = ui.size() > 1 ? std::stoi(ui[1]) : 0;
  // In a raw string the \xe2\x80\x94 escapes stay as text until the regex engine decodes them into
  // the three UTF-8 bytes of the dash.
  auto mcp = core.program->wait_for(R"(  MCP   \S+:(\d+)   \(the agents' wire \xe2\x80\x94 never publish\))");
  core.mcp_port = mcp.size() > 1 ? std::stoi(mcp[1]) : 0;
  auto key = core.program->wait_for(R"(  key   (.*)\n)");
  core.key = key.size() > 1 ? key[1].str() : "";
  return core;
}

// Tests declare the directory before the Core that uses it. Locals are destroyed in reverse order,
// so the files outlive the process object.
class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("zeledge-serve-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    // Process id and counter keep names apart among running tests, but a process id can come round
    // again, so leftovers of an earlier run are cleared first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(parse_json(line));
  }
  return out;
}

TEST(ServeTest, TheRunnerAnswersAgainstARunningCore) {
  Core core = start_core();
  ASSERT_GT(core.mcp_port, 0);
  EXPECT_NE(core.program->text().find("ZELedgeX core \xc2\xb7 urn:zeledge:member:co01"), std::string::npos);
  // Without --data there is no device key: the start line says "(none)", and the page, checked
  // below, has no device text.
  EXPECT_EQ(core.key, "(none)");

  auto run = testsupport::run(ZELEDGE + " agents --endpoint 127.0.0.1:" + std::to_string(core.mcp_port), "");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Json> lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0]["question"], "process_shape");
  EXPECT_EQ(lines[1]["question"], "counterparty_profile");
  EXPECT_EQ(lines[2]["question"], "automation_candidates");
  EXPECT_NE(run.err.find("runner: connected to urn:zeledge:member:co01 \xc2\xb7 book 7 \xc2\xb7 1 sealed period(s)"),
            std::string::npos);

  auto unknown = testsupport::run(ZELEDGE + " agents --agents scout --endpoint :" + std::to_string(core.mcp_port), "");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("runner: agent 'scout': no agent named 'scout'"), std::string::npos) << unknown.err;

  auto page = platform::http::get("http://127.0.0.1:" + std::to_string(core.ui_port) + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("device "), std::string::npos);

  platform::ExitStatus ended = core.program->stop(SIGTERM);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0);
  // Nothing reads the pipe between start_core() and stop(), so the access log line for the GET
  // above enters text() only while stop() drains the output.
  EXPECT_NE(core.program->text().find("ui: 127.0.0.1 \"GET / HTTP/1.1\" 200"), std::string::npos);
}

TEST(ServeTest, ARunnerWithNoCoreGivesUpAfterItsWait) {
  // Port 1 is expected to have no listener, so the runner gets no answer within the second allowed
  // by --wait. Standard output must stay empty, as it is reserved for the JSON answers.
  auto run = testsupport::run(ZELEDGE + " agents --endpoint 127.0.0.1:1 --wait 1", "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("did not answer within 1s: "), std::string::npos) << run.err;
}

TEST(ServeTest, TheDeviceKeyIsMadeOnceAndShownAsItsPublicHalf) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // The data directory does not exist yet; this first start has to create both it and the key
  // file.
  Core core = start_core("", "--demo --data " + data.string());
  ASSERT_TRUE(std::regex_match(core.key, std::regex("[0-9a-f]{16}\xe2\x80\xa6 \\(public half\\)"))) << core.key;
  // The mask drops the set-id and sticky bits and leaves the nine rwx bits, which must be exactly
  // 0600.
  EXPECT_EQ(fs::status(data / "device.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto page = platform::http::get("http://127.0.0.1:" + std::to_string(core.ui_port) + "/");
  EXPECT_NE(page.body.find("device " + core.key.substr(0, 16) + "\xe2\x80\xa6 (public half)"), std::string::npos);
  // SIGINT must end the core with code 0, as SIGTERM does. The second start then uses the same
  // directory, and an equal key text shows that the stored key was read back and not made anew.
  EXPECT_EQ(core.program->stop(SIGINT).code, 0);

  Core again = start_core("", "--demo --data " + data.string());
  EXPECT_EQ(again.key, core.key);
  again.program->stop();
}

TEST(ServeTest, AFaceBoundBeyondLoopbackIsAnnouncedAndStillChecksHosts) {
  Core core = start_core("ZELEDGE_UI_HOST=' 0.0.0.0 ' ZELEDGE_MCP_HOST=127.0.0.1");
  ASSERT_GT(core.ui_port, 0);
  const std::string& text = core.program->text();
  EXPECT_NE(text.find("serve: WARNING: the page (ZELEDGE_UI_HOST) binds to 0.0.0.0, not loopback \xe2\x80\x94 it has "
                      "no login"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("the MCP wire (ZELEDGE_MCP_HOST) binds"), std::string::npos);
  EXPECT_NE(text.find("  UI    http://0.0.0.0:"), std::string::npos);
  const std::string base = "http://127.0.0.1:" + std::to_string(core.ui_port) + "/";
  EXPECT_EQ(platform::http::get(base).status, 200);
  // This request takes the same loopback connection as the one above; the foreign Host header
  // alone turns 200 into 403.
  EXPECT_EQ(platform::http::get(base, {{"Host", "attacker.example"}}).status, 403);
  core.program->stop();
}

TEST(ServeTest, ThePageAnswersToTheAddressItWasConfiguredWith) {
  // In a container the page is bound to every address and reached by that
  // configured name; a rebound DNS name is still refused.
  Core core = start_core("ZELEDGE_UI_HOST=0.0.0.0");
  ASSERT_GT(core.ui_port, 0);
  const std::string port = std::to_string(core.ui_port);
  const std::string base = "http://127.0.0.1:" + port + "/";
  EXPECT_EQ(platform::http::get(base, {{"Host", "0.0.0.0:" + port}}).status, 200);
  EXPECT_EQ(platform::http::get(base, {{"Host", "rebound.example:" + port}}).status, 403);
  core.program->stop();
}

TEST(ServeTest, RefusalsAtStart) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty.jsonl";
  std::ofstream(empty).close();
  struct Case {
    std::string command;
    int status;
    std::string message;
  };
  // Status 2 stands for a command line that cannot be used, status 1 for a book that turns out to
  // be unusable. The zero-byte file gives a book that exists but has no entries.
  for (const auto& c : std::vector<Case>{
           {ZELEDGE + " serve", 2, "need --demo or --book"},
           {ZELEDGE + " ui", 2, "need --demo or --book"},
           {ZELEDGE + " serve --book " + empty.string() + " --ui-port 0 --mcp-port 0", 1, "the book is empty"},
       }) {
    auto r = testsupport::run(c.command, "");
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
  // A blank market setting is no setting.
  Core core = start_core("ZELEDGE_MARKET_CONFIG='  '");
  // A real market config without --data is refused in MarketRefusalsAtStart, so an announced port
  // here shows that the blank value was ignored.
  EXPECT_GT(core.ui_port, 0);
  core.program->stop();
}

// The demo's member co01 buys from co02 on the register; each has its own
// key and connector.
const testsupport::MarketParty CO01{"co01", "conn-co01", std::string(32, '\x31')};
const testsupport::MarketParty CO02{"co02", "conn-co02", std::string(32, '\x32')};

// Members are initialised in the order written: peer and both paths are derived from dir, so dir
// must stay first. It is then also destroyed last, after peer.
struct DemoMarket {
  TempDir dir;
  testsupport::MarketPeer peer{dir.path().string()};
  nlohmann::json proposals = nlohmann::json::array(
      {testsupport::proposal_row("OFFER-7", "co02", "co01", testsupport::vortan_terms("co02", "co01"))});
  fs::path data = dir.path() / "data";
  std::string config_path = (dir.path() / "market.json").string();

  DemoMarket() {
    peer.setup({CO01, CO02}, proposals);
    peer.task("intent-7", proposals[0], {"conn-co01", "conn-co02"}, testsupport::digest_of(proposals[0]));
    peer.config(CO01, proposals, config_path);
    // The core's device key is the one the register knows for conn-co01.
    fs::create_directories(data);
    // Mode 0700 is set before the key is written, so the key file does not appear in a directory
    // that others can enter.
    fs::permissions(data, fs::perms::owner_all);
    testsupport::write_text((data / "device.key").string(), platform::to_hex(CO01.seed) + "\n");
  }
};

TEST(ServeTest, AMarketHandshakeBecomesAContractOnTheServedEdge) {
  DemoMarket m;
  // The seller has voted already; the core's first sweep completes the deal.
  const std::string seller_config = (m.dir.path() / "co02.json").string();
  m.peer.config(CO02, m.proposals, seller_config);
  // The seller runs inside the test process and keeps its files in co02, apart from the core's
  // data directory. Its callback discards what it is given, because the checks below look at the
  // core's edge.
  market::MarketWorker seller(
      market::load_config(seller_config), CO02.identity(), [](const Json&) {}, (m.dir.path() / "co02").string());
  ASSERT_EQ(seller.sweep("2026-03-01T09:30:00Z").at(0)["state"], "RECORDED");

  Core core = start_core("ZELEDGE_MARKET_CONFIG=" + m.config_path, "--demo --data " + m.data.string());
  ASSERT_GT(core.mcp_port, 0);
  const std::string pending = (m.data / "market-pending.jsonl").string();
  const std::string txn = seller.config().proposals[0].txn_id();
  // A missing file counts as not resolved, because the core may not have written it yet. The text
  // searched for has no space after the colon, so it relies on compact JSON.
  auto resolved = [&] {
    auto text = platform::read_file_if_exists(pending);
    return text && text->find("\"resolved\":true") != std::string::npos;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !resolved() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(resolved()) << core.program->text();

  // The number is computed from the seller's transaction id, so finding it in the core's records
  // shows that both sides reached the same transaction from separate config files.
  const std::string contract_no = adapters::contract_no_for(Json(txn));
  mcp::MCPClient client("127.0.0.1", core.mcp_port);
  auto [records, is_error] = client.call("edge_records");
  ASSERT_FALSE(is_error) << records.dump();
  int contracts = 0;
  for (const Json& r : records) {
    // The empty defaults let records without these fields pass by. The count must be exactly one,
    // so a contract recorded twice fails just as a lost one does.
    if (r.value("doc_kind", "") == "CONTRACT" && r.value("originator_doc_no", "") == contract_no) {
      ++contracts;
    }
  }
  EXPECT_EQ(contracts, 1);
  auto relations = client.call("edge_relations").first;
  EXPECT_NE(relations.dump().find(contract_no), std::string::npos) << relations.dump();
  EXPECT_NE(relations.dump().find("urn:zeledge:member:co02"), std::string::npos);
  EXPECT_NE(relations.dump().find("BUYER"), std::string::npos);
  client.close();

  auto page = platform::http::get("http://127.0.0.1:" + std::to_string(core.ui_port) + "/");
  EXPECT_NE(page.body.find(contract_no), std::string::npos);
  EXPECT_NE(page.body.find("<td>CONTRACT</td>"), std::string::npos);

  platform::ExitStatus ended = core.program->stop(SIGTERM);
  EXPECT_EQ(ended.code, 0);
  // Read after the stop, when the core no longer writes to the file.
  auto receipts = testsupport::read_rows((m.data / "market-receipts.jsonl").string());
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts[0]["state"], "RECORDED");
}

TEST(ServeTest, MarketRefusalsAtStart) {
  DemoMarket m;
  const fs::path other = m.dir.path() / "other.json";
  m.peer.config(CO02, nlohmann::json::array(), other.string());
  // A real book of co01 on disk, sealed, served read-only with --book.
  {
    // The enclosing block ends the network's lifetime before a child process opens the book it
    // wrote.
    testbed::Network network = testbed::build_network(2, m.dir.path() / "books");
    testbed::run_trade(*network.companies[0], *network.companies[1], "HS-1", {});
    network.companies[0]->edge->seal("2026-07");
  }
  const fs::path book = m.dir.path() / "books" / "co01.jsonl";
  const std::string faces = " --ui-port 0 --mcp-port 0";
  const std::string data = " --data " + m.data.string();
  const std::string market = "ZELEDGE_MARKET_CONFIG=" + m.config_path + " ";
  struct Case {
    std::string command;
    std::string message;
  };
  // Each case departs from a working start in one point, so that the message identifies the check:
  // no --data, another member's config, one of two paired settings (tried both ways), a config
  // file that does not exist, and --book in place of --demo.
  for (const auto& c : std::vector<Case>{
           {market + ZELEDGE + " serve --demo" + faces,
            "serve: market worker requires the device identity/signing extra"},
           {"ZELEDGE_MARKET_CONFIG=" + other.string() + " " + ZELEDGE + " serve --demo" + data + faces,
            "serve: market config is for co02, this book belongs to urn:zeledge:member:co01"},
           {market + "ZELEDGE_VORTAN_URL=http://127.0.0.1:9 " + ZELEDGE + " serve --demo" + data + faces,
            "serve: ZELEDGE_VORTAN_URL and ZELEDGE_VORTAN_TOKEN_FILE must be set together"},
           {market + "ZELEDGE_VORTAN_TOKEN_FILE=" + m.peer.vortan_token_file() + " " + ZELEDGE + " serve --demo" +
                data + faces,
            "serve: ZELEDGE_VORTAN_URL and ZELEDGE_VORTAN_TOKEN_FILE must be set together"},
           {"ZELEDGE_MARKET_CONFIG=" + (m.dir.path() / "none.json").string() + " " + ZELEDGE + " serve --demo" + data +
                faces,
            "serve: market config: CONFIG_UNREADABLE:"},
           {market + ZELEDGE + " serve --book " + book.string() + data + faces, "--book serves a read-only view"},
       }) {
    auto r = testsupport::run(c.command, "");
    EXPECT_EQ(r.status, 2) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
  // No vote was ever sent by a refused start.
  for (const auto& e : m.peer.fake().log()) {
    // Reading from the register is allowed during a refused start, so other methods may appear in
    // the log.
    EXPECT_NE(e["method"], "POST") << e.dump();
  }
}

TEST(ServeTest, ThePageAloneServesLoopbackUntilInterrupted) {
  Program ui(ZELEDGE + " ui --demo --port 0");
  auto m = ui.wait_for(
      R"(ZELedgeX UI \xc2\xb7 http://127\.0\.0\.1:(\d+) \xc2\xb7 serving urn:zeledge:member:co01 \(local only, read-only\))");
  ASSERT_GT(m.size(), 1u);
  auto page = platform::http::get("http://127.0.0.1:" + m[1].str() + "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("demo mode"), std::string::npos);
  platform::ExitStatus ended = ui.stop(SIGINT);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0);
}

TEST(LoopbackTest, NamesOfTheLocalMachine) {
  for (const std::string& h : std::vector<std::string>{"127.0.0.1", "127.9.9.9", "localhost", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_address(h)) << h;
  }
  for (const std::string& h : std::vector<std::string>{"0.0.0.0", "::", "192.0.2.1", "example.org", ""}) {
    EXPECT_FALSE(is_loopback_address(h)) << h;
  }
}

}  // namespace
}  // namespace zeledge::serve
