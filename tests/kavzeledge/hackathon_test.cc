#include "kavzeledge/hackathon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/private_store.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/python_service.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kavzeledge::HackathonClient;
using kavzeledge::HackathonError;
using kavzeledge::HackathonOptions;
using testsupport::PythonService;
using testsupport::TempDir;
using zeledge::Json;

std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const HackathonError& e) {
    return e.code();
  }
  return "no refusal";
}

// Every file under dir with its bytes: what a refusal must leave unchanged.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), dir).string()] = platform::read_file(entry.path().string());
    } else {
      out[fs::relative(entry.path(), dir).string() + "/"] = "";
    }
  }
  return out;
}

struct Coordinator {
  TempDir work{"fake-coordinator"};
  PythonService service;
  explicit Coordinator(const std::string& prefix = "/hackathon/api/v1")
      : service("fake_coordinator.py", {"--workdir", work.path(), "--prefix", prefix}) {}

  void issue(const std::string& code, const std::string& member, const std::string& name) {
    service.control("/control/code", {{"code", code}, {"member_id", member}, {"display_name", name}});
  }
  void script(const std::string& method, const std::string& path, int status, const std::string& body,
              const std::string& content_type = "application/json") {
    service.control(
        "/control/script",
        {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"content_type", content_type}});
  }
  std::size_t requests() const { return service.log().size(); }
};

std::shared_ptr<HackathonClient> client_on(const std::string& dir, const std::string& base_url) {
  HackathonOptions options;
  options.base_url = base_url;
  return HackathonClient::open(dir, options);
}

const std::string CODE_A = "KAV-AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string CODE_B = "KAV-BBBBBBBBBBBBBBBBBBBBBBBB";
const std::string MEMBER_A = "urn:zeledge:member:alpha";
const std::string MEMBER_B = "urn:zeledge:member:beta";

TEST(HackathonClient, KeyIsMadeOnFirstUseAndKept) {
  TempDir tmp;
  std::string dir = tmp.file("data");
  auto client = HackathonClient::open(dir);
  EXPECT_EQ(platform::file_mode(dir), 0700u);
  EXPECT_FALSE(client->has_device_key());
  EXPECT_FALSE(platform::file_exists(client->seed_path()));
  EXPECT_EQ(client->status(), Json({{"activated", false}}));

  std::string key = client->public_key();
  EXPECT_TRUE(platform::is_lower_hex(key, 64));
  std::string file = platform::read_file(client->seed_path());
  ASSERT_EQ(file.size(), 65u);
  EXPECT_TRUE(platform::is_lower_hex(file.substr(0, 64), 64));
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(platform::file_mode(client->seed_path()), 0600u);
  EXPECT_EQ(platform::to_hex(platform::Ed25519::public_key(platform::from_hex(file.substr(0, 64)))), key);
  EXPECT_EQ(client->public_key(), key);
  EXPECT_EQ(kavzeledge::hackathon_identity(dir).public_hex, key);
  // The edge's own device key is another file and is not made here.
  EXPECT_FALSE(platform::file_exists(tmp.file("data/device.key")));
}

TEST(HackathonClient, TwoThreadsOnAFreshDirectoryShareOneKey) {
  for (int round = 0; round < 25; ++round) {
    TempDir tmp;
    auto client = HackathonClient::open(tmp.path());
    std::atomic<int> ready{0};
    std::string keys[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        keys[t] = client->public_key();
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    ASSERT_EQ(keys[0], keys[1]) << "round " << round;
    std::string file = platform::read_file(tmp.file("hackathon-device.key"));
    EXPECT_EQ(platform::to_hex(platform::Ed25519::public_key(platform::from_hex(file.substr(0, 64)))), keys[0]);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary sibling is left";
  }
}

TEST(HackathonClient, BrokenKeyFilesAreRefusedNotReplaced) {
  struct Case {
    std::string content;
    mode_t mode;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not hex at all\n", 0600, "DEVICE_KEY_UNAVAILABLE"},
      {std::string(63, 'a') + "\n", 0600, "DEVICE_KEY_UNAVAILABLE"},
      {std::string(62, 'a') + "\n", 0600, "DEVICE_KEY_INVALID"},
      {std::string(66, 'a') + "\n", 0600, "DEVICE_KEY_INVALID"},
      {std::string(64, 'a') + "\n", 0644, "DEVICE_KEY_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto client = HackathonClient::open(tmp.path());
    platform::write_atomic(client->seed_path(), c.content, c.mode);
    platform::set_mode(client->seed_path(), c.mode);
    EXPECT_EQ(code_of([&] { client->public_key(); }), c.code) << c.content;
    EXPECT_EQ(code_of([&] { client->sign("x"); }), c.code) << c.content;
    EXPECT_EQ(platform::read_file(client->seed_path()), c.content);
  }
}

TEST(HackathonClient, BaseUrlRule) {
  struct Case {
    std::string base;
    std::string api_url;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://coordinator.example", "https://coordinator.example/hackathon/api/v1"},
      {"https://coordinator.example/edge//", "https://coordinator.example/edge/hackathon/api/v1"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765/hackathon/api/v1"},
      {"http://localhost:1/x/", "http://localhost:1/x/hackathon/api/v1"},
      {"http://[::1]:9", "http://[::1]:9/hackathon/api/v1"},
      {"http://coordinator.example", ""},
      {"https://user@coordinator.example", ""},
      {"https://coordinator.example/?q=1", ""},
      {"https://coordinator.example/#f", ""},
      {"ftp://coordinator.example", ""},
      {"coordinator.example", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    if (c.api_url.empty()) {
      EXPECT_EQ(code_of([&] { client_on(tmp.path(), c.base); }), "HACKATHON_URL_REQUIRES_TLS") << c.base;
    } else {
      EXPECT_EQ(client_on(tmp.path(), c.base)->api_url(), c.api_url) << c.base;
    }
  }
}

TEST(HackathonClient, OneClientPerDirectory) {
  TempDir tmp;
  auto first = client_on(tmp.path(), "http://127.0.0.1:1");
  EXPECT_EQ(client_on(tmp.path() + "/.", "http://127.0.0.1:1").get(), first.get());
  EXPECT_EQ(code_of([&] { client_on(tmp.path(), "http://127.0.0.1:2"); }), "HACKATHON_CLIENT_ALREADY_OPEN");
  first.reset();
  EXPECT_EQ(client_on(tmp.path(), "http://127.0.0.1:2")->api_url(), "http://127.0.0.1:2/hackathon/api/v1");
}

TEST(HackathonClient, WithoutCoordinatorNothingIsSent) {
  TempDir tmp;
  auto client = HackathonClient::open(tmp.path());
  EXPECT_EQ(code_of([&] { client->activate("KAV-1", "laptop"); }), "HACKATHON_NOT_CONFIGURED");
  EXPECT_FALSE(platform::file_exists(client->token_path()));
}

// Runs a command line and gives its exit status.
int shell(const std::string& command) {
  return testsupport::run(command, "").status;
}

TEST(HackathonClient, TwoDevicesActivateAndSignOneProposal) {
  // The coordinator sits under a path prefix of the base URL.
  Coordinator fake("/edge/hackathon/api/v1");
  fake.issue(CODE_A, MEMBER_A, "Alpha GmbH");
  fake.issue(CODE_B, MEMBER_B, "Beta AG");
  TempDir da, db;
  auto a = client_on(da.path(), fake.service.base_url() + "/edge/");
  auto b = client_on(db.path(), fake.service.base_url() + "/edge");

  // 100 characters, the 80th of which is "é": the cut keeps it whole.
  std::string long_name = std::string(79, 'n') + "é" + std::string(20, 'm');
  Json state_a = a->activate("  " + CODE_A + "\n", "  " + long_name + "  ");
  EXPECT_EQ(state_a,
            Json({{"member_id", MEMBER_A}, {"device_id", state_a.at("device_id")}, {"display_name", "Alpha GmbH"}}));
  Json state_b = b->activate(CODE_B, "Beta laptop");
  EXPECT_EQ(platform::read_file(a->state_path()), zeledge::dumps(state_a, {.indent = 2}) + "\n");
  EXPECT_EQ(platform::file_mode(a->state_path()), 0600u);
  EXPECT_EQ(platform::file_mode(a->token_path()), 0600u);
  EXPECT_EQ(a->status().at("activated"), true);
  EXPECT_EQ(a->status().at("member_id"), MEMBER_A);
  EXPECT_EQ(a->status().size(), 4u);
  EXPECT_EQ(platform::read_file(a->state_path()).find(kavzeledge::read_key(a->token_path())), std::string::npos);

  Json offer = a->create_offer("  Café crème, 200 cups  ", " 12.50 ", " eur ");
  std::string deal_id = offer.at("deal_id");
  std::string join_code = offer.at("join_code");
  std::string lower = join_code;
  for (char& ch : lower) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  Json joined = b->join_offer(" " + lower + " ");
  EXPECT_EQ(joined.at("status"), "AWAITING_SIGNATURES");
  ASSERT_EQ(a->deals().size(), 1u);

  // Each owner is shown the proposal and its digest, and confirms that.
  Json seen_a = a->deal(deal_id).at("proposal");
  Json seen_b = b->deal(deal_id).at("proposal");
  EXPECT_EQ(seen_a, seen_b);
  Json first = a->confirm(deal_id, kavzeledge::proposal_sha256(seen_a));
  EXPECT_EQ(first.at("deal").at("signatures"), 1);
  Json second = b->confirm(deal_id, kavzeledge::proposal_sha256(seen_b));
  EXPECT_EQ(second.at("deal").at("status"), "CONFIRMED");
  std::string record = platform::read_file(db.file("hackathon-records/" + deal_id + ".json"));
  EXPECT_EQ(record, zeledge::dumps(second, {.indent = 2}) + "\n");
  EXPECT_EQ(platform::file_mode(db.file("hackathon-records/" + deal_id + ".json")), 0600u);

  // What was sent, as the coordinator received it.
  Json log = fake.service.log();
  Json activate = Json::parse(log[0].at("body").get<std::string>());
  EXPECT_EQ(activate.at("code"), CODE_A);
  EXPECT_EQ(activate.at("device_name"), std::string(79, 'n') + "é");
  EXPECT_EQ(activate.at("public_key"), a->public_key());
  EXPECT_EQ(log[0].at("authorization"), false);
  EXPECT_EQ(log[0].at("user_agent"), "KAV-ZELedge (hackathon edge)");
  EXPECT_EQ(log[0].at("accept"), "application/json");
  EXPECT_EQ(log[0].at("content_type"), "application/json");
  EXPECT_EQ(log[0].at("body"), zeledge::compact_sorted(activate));
  Json create = Json::parse(log[2].at("body").get<std::string>());
  EXPECT_EQ(create, Json({{"amount", "12.50"}, {"currency", "EUR"}, {"description", "Café crème, 200 cups"}}));
  EXPECT_EQ(log[2].at("authorization"), true);
  EXPECT_EQ(Json::parse(log[3].at("body").get<std::string>()).at("join_code"), offer.at("join_code"));
  EXPECT_TRUE(log[4].at("content_type").is_null()) << "a GET has no body";

  // The coordinator's own bytes and openssl: both signatures verify over the
  // domain and the bytes, and the digest is the bytes' SHA-256.
  for (int n = 1; n <= 2; ++n) {
    std::string folder = fake.work.file("confirm-" + std::to_string(n));
    std::string bytes = platform::read_file(folder + "/proposal.bin");
    EXPECT_NE(bytes.find("Caf\xc3\xa9 cr\xc3\xa8me"), std::string::npos);
    EXPECT_EQ(bytes.find("\\u"), std::string::npos);
    EXPECT_EQ(platform::read_file(folder + "/message.bin"), "KAV:HACKATHON:DEAL:V1\n" + bytes);
    EXPECT_EQ(shell("openssl pkeyutl -verify -pubin -keyform DER -inkey " + folder + "/public.der -rawin -in " +
                    folder + "/message.bin -sigfile " + folder + "/signature.bin"),
              0);
    Json posted = Json::parse(platform::read_file(folder + "/request.json"));
    EXPECT_TRUE(platform::is_lower_hex(posted.at("signature").get<std::string>(), 128));
    testsupport::RunResult sum = testsupport::run("sha256sum " + folder + "/proposal.bin", "");
    EXPECT_EQ(sum.out.substr(0, 64), posted.at("proposal_sha256"));
  }
  EXPECT_NE(platform::read_file(fake.work.file("confirm-1/public.der")),
            platform::read_file(fake.work.file("confirm-2/public.der")));
}

// A pair of activated devices with one joined deal, for the refusals.
struct Handshake {
  Coordinator fake;
  TempDir da, db;
  std::shared_ptr<HackathonClient> a, b;
  std::string deal_id;
  std::string digest;
  Handshake() {
    fake.issue(CODE_A, MEMBER_A, "Alpha");
    fake.issue(CODE_B, MEMBER_B, "Beta");
    a = client_on(da.path(), fake.service.base_url());
    b = client_on(db.path(), fake.service.base_url());
    a->activate(CODE_A, "a");
    b->activate(CODE_B, "b");
    Json offer = a->create_offer("cups", "3", "EUR");
    deal_id = offer.at("deal_id");
    b->join_offer(offer.at("join_code").get<std::string>());
    digest = kavzeledge::proposal_sha256(a->deal(deal_id).at("proposal"));
  }
};

TEST(HackathonClient, RefusalsWriteNothingAndSendOnlyWhatTheyMust) {
  Handshake h;
  Json proposal = h.a->deal(h.deal_id).at("proposal");
  auto with = [&](const std::function<void(Json&)>& change) {
    Json p = proposal;
    change(p);
    return p;
  };
  const std::string deal_path = "/deals/" + h.deal_id;
  std::string current_digest;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void()> action;
    std::string code;
    std::size_t sent;
  };
  std::vector<Case> cases = {
      {"deal id that climbs out", [] {}, [&] { h.a->confirm("../config", h.digest); }, "DEAL_ID_INVALID", 0},
      {"deal id in upper case", [] {}, [&] { h.a->confirm("deal-" + std::string(32, 'A'), h.digest); },
       "DEAL_ID_INVALID", 0},
      {"digest not hex", [] {}, [&] { h.a->confirm(h.deal_id, "xyz"); }, "PROPOSAL_CHANGED", 0},
      {"terms changed after the owner looked",
       [&] {
         h.fake.service.control("/control/terms", {{"deal_id", h.deal_id}, {"description", "cup"}});
       },
       [&] { h.a->confirm(h.deal_id, h.digest); }, "PROPOSAL_CHANGED", 1},
      {"an extra field in the proposal",
       [&] {
         Json p = with([](Json& p) { p["extra"] = 1; });
         h.fake.script("GET", deal_path, 200, Json{{"proposal", p}}.dump());
       },
       [&] { h.a->confirm(h.deal_id, kavzeledge::proposal_sha256(with([](Json& p) { p["extra"] = 1; }))); },
       "PROPOSAL_INVALID", 1},
      {"parties without this member",
       [&] {
         Json p = with([](Json& p) { p["parties"] = {"urn:zeledge:member:x", "urn:zeledge:member:y"}; });
         h.fake.script("GET", deal_path, 200, Json{{"proposal", p}}.dump());
       },
       [&] {
         h.a->confirm(h.deal_id, kavzeledge::proposal_sha256(with([](Json& p) {
                        p["parties"] = {"urn:zeledge:member:x", "urn:zeledge:member:y"};
                      })));
       },
       "PROPOSAL_INVALID", 1},
      {"parties unsorted",
       [&] {
         Json p = with([](Json& p) { p["parties"] = {MEMBER_B, MEMBER_A}; });
         h.fake.script("GET", deal_path, 200, Json{{"proposal", p}}.dump());
       },
       [&] {
         h.a->confirm(h.deal_id, kavzeledge::proposal_sha256(with([](Json& p) {
                        p["parties"] = {MEMBER_B, MEMBER_A};
                      })));
       },
       "PROPOSAL_INVALID", 1},
      {"another deal's proposal",
       [&] {
         Json p = with([](Json& p) { p["deal_id"] = "deal-" + std::string(32, '0'); });
         h.fake.script("GET", deal_path, 200, Json{{"proposal", p}}.dump());
       },
       [&] {
         h.a->confirm(h.deal_id, kavzeledge::proposal_sha256(
                                     with([](Json& p) { p["deal_id"] = "deal-" + std::string(32, '0'); })));
       },
       "PROPOSAL_INVALID", 1},
      {"amount not two places",
       [&] {
         Json p = with([](Json& p) { p["terms"]["amount"] = "3.0"; });
         h.fake.script("GET", deal_path, 200, Json{{"proposal", p}}.dump());
       },
       [&] {
         h.a->confirm(h.deal_id, kavzeledge::proposal_sha256(with([](Json& p) { p["terms"]["amount"] = "3.0"; })));
       },
       "PROPOSAL_INVALID", 1},
      {"no proposal yet", [&] { h.fake.script("GET", deal_path, 200, R"({"proposal":null})"); },
       [&] { h.a->confirm(h.deal_id, h.digest); }, "PROPOSAL_MISSING", 1},
      {"a token the coordinator never issued", [&] { kavzeledge::write_key(h.a->token_path(), "foreign-token"); },
       [&] { h.a->deals(); }, "AUTHENTICATION_REQUIRED", 1},
      {"a code nobody issued", [] {}, [&] { h.a->activate("KAV-EXPIRED000000000000000000", "a"); },
       "INVALID_ACTIVATION_CODE", 1},
      {"another device's code", [] {}, [&] { h.a->activate(CODE_B, "a"); }, "ACTIVATION_CODE_ALREADY_USED", 1},
      {"a reply without a token", [&] { h.fake.script("POST", "/activate", 200, R"({"member_id":"m"})"); },
       [&] { h.a->activate(CODE_A, "a"); }, "ACTIVATION_TOKEN_MISSING", 1},
      {"a reply without the display name",
       [&] { h.fake.script("POST", "/activate", 200, R"({"token":"t-1","member_id":"m","device_id":"d"})"); },
       [&] { h.a->activate(CODE_A, "a"); }, "INVALID_SERVICE_RESPONSE", 1},
      {"a token that cannot be a header",
       [&] { h.fake.script("POST", "/activate", 200, R"({"token":"a\r\nX-Evil: 1","member_id":"m"})"); },
       [&] { h.a->activate(CODE_A, "a"); }, "INVALID_SERVICE_RESPONSE", 1},
      {"a 1 MB error text",
       [&] {
         h.fake.script("GET", "/deals", 400, Json{{"error", std::string(1 << 20, 'E')}}.dump());
       },
       [&] { h.a->deals(); }, "REQUEST_REFUSED", 1},
      {"an error text that is no code", [&] { h.fake.script("GET", "/deals", 409, R"({"error":"<b>taken</b>"})"); },
       [&] { h.a->deals(); }, "REQUEST_REFUSED", 1},
      {"a coordinator code passes through",
       [&] { h.fake.script("POST", "/offers/join", 409, R"({"error":"DEAL_ALREADY_JOINED"})"); },
       [&] { h.a->join_offer("ABC"); }, "DEAL_ALREADY_JOINED", 1},
      {"an HTML 502", [&] { h.fake.script("GET", "/deals", 502, "<html>bad gateway</html>", "text/html"); },
       [&] { h.a->deals(); }, "REQUEST_REFUSED", 1},
      {"a 200 that is not JSON", [&] { h.fake.script("GET", "/deals", 200, "<html>", "text/html"); },
       [&] { h.a->deals(); }, "HACKATHON_SERVICE_UNREACHABLE", 1},
      {"a 200 that is a list", [&] { h.fake.script("GET", "/deals", 200, "[]"); }, [&] { h.a->deals(); },
       "INVALID_SERVICE_RESPONSE", 1},
      {"a confirmation naming another deal",
       [&] {
         current_digest = kavzeledge::proposal_sha256(h.a->deal(h.deal_id).at("proposal"));
         h.fake.script("POST", deal_path + "/confirm", 200,
                       Json{{"deal", {{"deal_id", "deal-" + std::string(32, 'f')}}}}.dump());
       },
       [&] { h.a->confirm(h.deal_id, current_digest); }, "INVALID_SERVICE_RESPONSE", 2},
  };
  for (const Case& c : cases) {
    c.setup();
    auto before_a = files_under(h.da.path());
    std::size_t before = h.fake.requests();
    EXPECT_EQ(code_of(c.action), c.code) << c.name;
    EXPECT_EQ(h.fake.requests() - before, c.sent) << c.name;
    EXPECT_EQ(files_under(h.da.path()), before_a) << c.name;
    if (c.name == "a token the coordinator never issued") {
      h.a->activate(CODE_A, "a");  // the real token back for the cases after it
    }
  }
  EXPECT_FALSE(platform::file_exists(h.da.file("hackathon-records")));
  EXPECT_FALSE(platform::file_exists(h.da.path() + "/../config"));

  // A confirmation reply without a deal is returned and saves no record.
  h.fake.script("POST", deal_path + "/confirm", 200, R"({"note":"queued"})");
  EXPECT_EQ(h.a->confirm(h.deal_id, current_digest), Json({{"note", "queued"}}));
  EXPECT_FALSE(platform::file_exists(h.da.file("hackathon-records")));
}

TEST(HackathonClient, UnactivatedDeviceSendsNothing) {
  Coordinator fake;
  TempDir tmp;
  auto client = client_on(tmp.path(), fake.service.base_url());
  const std::vector<std::function<void()>> calls = {
      [&] { client->create_offer("x", "1", "EUR"); },
      [&] { client->join_offer("ABC"); },
      [&] { client->deals(); },
      [&] { client->deal("deal-" + std::string(32, '0')); },
      [&] { client->confirm("deal-" + std::string(32, '0'), std::string(64, '0')); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(code_of(call), "ACTIVATION_REQUIRED");
  }
  kavzeledge::write_key(client->token_path(), "   ");
  EXPECT_EQ(code_of([&] { client->deals(); }), "ACTIVATION_REQUIRED");
  EXPECT_EQ(fake.requests(), 0u);
}

TEST(HackathonClient, RefusedConnectionIsUnreachable) {
  TempDir tmp;
  int port;
  {
    platform::http::Server closed;
    port = closed.start();
  }
  auto client = client_on(tmp.path(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(code_of([&] { client->activate("KAV-1", "laptop"); }), "HACKATHON_SERVICE_UNREACHABLE");
  EXPECT_FALSE(platform::file_exists(client->token_path()));
  EXPECT_FALSE(platform::file_exists(client->state_path()));
}

// The child half of the kill test: activates, and dies by SIGKILL once the
// token is stored and before the state is written (the state's write is the
// second write in the folder, and fails there).
TEST(HackathonKillChild, ActivateAndDieBeforeTheState) {
  const char* dir = std::getenv("HACKATHON_KILL_DIR");
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of the kill test";
  }
  auto client = client_on(dir, std::getenv("HACKATHON_KILL_URL"));
  client->public_key();
  platform::FaultScope faults(dir);
  faults.inject({platform::FaultOp::write, 2, true, 28});
  try {
    client->activate(CODE_A, "laptop");
  } catch (const std::system_error&) {
    std::raise(SIGKILL);
  }
  FAIL() << "the state was written";
}

TEST(HackathonClient, KilledBetweenTokenAndStateIsRestoredByActivatingAgain) {
  Coordinator fake;
  fake.issue(CODE_A, MEMBER_A, "Alpha");
  TempDir tmp;
  platform::ExitStatus status;
  {
    testsupport::ScopedEnv env_dir("HACKATHON_KILL_DIR", tmp.path());
    testsupport::ScopedEnv env_url("HACKATHON_KILL_URL", fake.service.base_url());
    platform::ChildProcess child({platform::self_executable(), "--gtest_filter=HackathonKillChild.*"});
    child.close_stdin();
    status = child.wait();
  }
  ASSERT_FALSE(status.exited);
  ASSERT_EQ(status.signal, SIGKILL);

  auto client = client_on(tmp.path(), fake.service.base_url());
  std::string token = kavzeledge::read_key(client->token_path());
  EXPECT_FALSE(platform::file_exists(client->state_path()));
  EXPECT_EQ(client->status(), Json({{"activated", true}}));
  EXPECT_EQ(code_of([&] { client->confirm("deal-" + std::string(32, '0'), std::string(64, '0')); }),
            "ACTIVATION_REQUIRED");

  Json state = client->activate(CODE_A, "laptop");
  EXPECT_EQ(state.at("member_id"), MEMBER_A);
  EXPECT_EQ(kavzeledge::read_key(client->token_path()), token);
  EXPECT_EQ(client->status().at("member_id"), MEMBER_A);
  Json log = fake.service.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Json::parse(log[0].at("body").get<std::string>()).at("public_key"),
            Json::parse(log[1].at("body").get<std::string>()).at("public_key"));
}

}  // namespace
