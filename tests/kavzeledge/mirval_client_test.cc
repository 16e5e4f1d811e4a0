// The company-boundary client against the fake gateway, with the test
// program itself as the fenced signer child.
#include "kavzeledge/mirval_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/signer_fence.h"
#include "support/mirval_world.h"

namespace {

using kavzeledge::MirvalClient;
using kavzeledge::MirvalClientError;
using testsupport::MirvalWorld;
namespace codes = kavzeledge::mirval_codes;

// Turns the outcome of a call into a string that can be compared. "none" means that it returned
// normally; an exception of another type passes through and fails the test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const MirvalClientError& e) {
    return e.code();
  }
  return "none";
}

// Like code_of, but for the status carried by the error. 0 stands for a call that did not throw.
int status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const MirvalClientError& e) {
    return e.status();
  }
  return 0;
}

TEST(MirvalConfig, RefusesFilesAndOriginsThatAreNotExactlyRight) {
  MirvalWorld world;
  const std::string good = world.config_doc().dump();
  const std::string path = world.dir().file("case.json");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Changes only the origin of an otherwise valid document, so a refusal can only be due to the
  // origin.
  auto with_origin = [&](const std::string& origin) {
    nlohmann::json doc = world.config_doc();
    doc["origin"] = origin;
    platform::write_atomic(path, doc.dump());
  };
  // Each case spoils one thing and leaves the rest valid. The oversized file is the good text
  // padded with trailing spaces, which JSON allows, so its length alone must refuse it. The
  // duplicate key is made by cutting off the closing brace and appending a second "scope"; a
  // parser that silently keeps one of the two would let it through.
  std::vector<Case> cases = {
      {"symbolic link", [&] { std::filesystem::create_symlink(world.config_path(), path); }},
      {"hard link",
       [&] {
         // After this, twin.json and the config path are two names of one file with valid content.
         // The refusal must therefore come from the link count and not from the text.
         platform::write_atomic(world.dir().file("twin.json"), good);
         std::filesystem::create_hard_link(world.dir().file("twin.json"), path);
       }},
      {"empty", [&] { platform::write_atomic(path, ""); }},
      {"16385 bytes", [&] { platform::write_atomic(path, good + std::string(16385 - good.size(), ' ')); }},
      {"extra key",
       [&] {
         nlohmann::json doc = world.config_doc();
         doc["extra"] = 1;
         platform::write_atomic(path, doc.dump());
       }},
      {"duplicate key",
       [&] { platform::write_atomic(path, good.substr(0, good.size() - 1) + ",\"scope\":\"LOCAL_LAB\"}"); }},
      {"port 80", [&] { with_origin("http://127.0.0.1:80"); }},
      {"localhost", [&] { with_origin("http://localhost:8080"); }},
      {"leading zero", [&] { with_origin("http://127.0.0.1:08080"); }},
      {"port above 65535", [&] { with_origin("http://127.0.0.1:65536"); }},
      {"relative wallet",
       [&] {
         nlohmann::json doc = world.config_doc();
         doc["wallet_directory"] = "wallet";
         platform::write_atomic(path, doc.dump());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a link fails if the name already exists, so the leftovers of the previous case go
    // first. For the symbolic link, remove deletes the link itself and leaves the world's config
    // file in place.
    std::filesystem::remove(path);
    std::filesystem::remove(world.dir().file("twin.json"));
    c.make();
    EXPECT_EQ(code_of([&] { kavzeledge::mirval::load_config(path); }), codes::CONFIG);
  }
  // The same text as a single plain file loads; the bounds of the port hold.
  std::filesystem::remove(path);
  // Both ends of the port range are included: 1024 and 65535 load, while 1023 and 65536 are
  // refused.
  with_origin("http://127.0.0.1:65535");
  EXPECT_EQ(kavzeledge::mirval::load_config(path).port(), 65535);
  with_origin("http://127.0.0.1:1024");
  EXPECT_EQ(kavzeledge::mirval::load_config(path).member_id, testsupport::MIRVAL_MEMBER);
  // Built directly, the config reports which part is wrong, ORIGIN or COMPANY. Through load_config
  // a bad origin was reported as the general CONFIG.
  EXPECT_EQ(code_of([] { kavzeledge::MirvalConfig("http://127.0.0.1:1023", "a", "/w"); }), codes::ORIGIN);
  EXPECT_EQ(code_of([] { kavzeledge::MirvalConfig("http://127.0.0.1:2000", "-a", "/w"); }), codes::COMPANY);
}

TEST(MirvalConfig, TheDesktopMakesAClientOnlyWhenItsFileIsThere) {
  MirvalWorld world;
  testsupport::TempDir data("data");
  // No config file is a normal state and gives a null pointer, not an error.
  EXPECT_EQ(kavzeledge::configured_mirval_client(data.path()), nullptr);
  // A dangling link is an entry that exists although its target does not. It must not pass for "no
  // file", which a plain existence check that follows links would report.
  std::filesystem::create_symlink(data.file("missing.json"), data.file(kavzeledge::MIRVAL_CONFIG_FILE));
  EXPECT_EQ(code_of([&] { kavzeledge::configured_mirval_client(data.path()); }), codes::CONFIG);
  // The link has to go before the real file is written under the same name.
  std::filesystem::remove(data.file(kavzeledge::MIRVAL_CONFIG_FILE));
  platform::write_atomic(data.file(kavzeledge::MIRVAL_CONFIG_FILE), world.config_doc().dump());
  auto client = kavzeledge::configured_mirval_client(data.path());
  ASSERT_NE(client, nullptr);
  // Making the client does not connect it: the session is null until connect is called. The whole
  // object is compared, so an additional key in the status would fail here.
  EXPECT_EQ(client->status(), (nlohmann::json{{"connected", false},
                                              {"member_id", testsupport::MIRVAL_MEMBER},
                                              {"origin", world.gateway().base_url()},
                                              {"session", nullptr}}));
}

TEST(MirvalClient, ConnectsReadsAndSignsOutAgainstTheGateway) {
  MirvalWorld world;
  MirvalClient client(world.config(), world.options());
  nlohmann::json session = client.connect().at("session");
  EXPECT_EQ(session.at("member_id"), testsupport::MIRVAL_MEMBER);
  EXPECT_EQ(session.at("device_id"), testsupport::MIRVAL_DEVICE);
  nlohmann::json log = world.log();
  ASSERT_EQ(log.at("sessions"), 1);
  // The gateway checked the signature with openssl over its own payload.
  std::string token;
  // So far the log holds only the requests made by connect itself. They come before the client has
  // a token, so none may carry one.
  for (const auto& e : log.at("log")) {
    EXPECT_EQ(e.at("origin"), world.gateway().base_url());
    EXPECT_EQ(e.at("accept"), "application/json");
    EXPECT_EQ(e.at("cache_control"), "no-store");
    EXPECT_EQ(e.at("token"), nullptr);
  }

  EXPECT_EQ(client.status().at("connected"), true);
  nlohmann::json overview = client.request("GET", "/api/company/overview", std::nullopt);
  // The session that the overview reports must be the one that connect returned.
  EXPECT_EQ(overview.at("session"), session);
  nlohmann::json mode = client.request("GET", "/api/company/mode", std::nullopt);
  EXPECT_EQ(mode, (nlohmann::json{{"mode", "PILOT_MISSION_PASSPORT"},
                                  {"scope", "LOCAL_LAB"},
                                  {"rail_status", "DISCONNECTED"},
                                  {"rail_receipts", true},
                                  {"workspace_overview", false}}));
  log = world.log();
  // Takes the token from the last request, or from the one before it if the last was sent without
  // a token. The client keeps the token to itself, so the gateway's log is where the test can
  // learn it.
  token = log.at("log").back().at("token").is_null() ? log.at("log")[log.at("log").size() - 2].at("token")
                                                     : log.at("log").back().at("token");
  ASSERT_TRUE(platform::is_lower_hex(token, 64));
  // The token must not show up in anything the client hands to its caller, neither in the status
  // nor in a response.
  EXPECT_EQ(nlohmann::json(client.status()).dump().find(token), std::string::npos);
  EXPECT_EQ(overview.dump().find(token), std::string::npos);

  EXPECT_EQ(client.disconnect(), (nlohmann::json{{"status", "SIGNED_OUT"}}));
  // Signing out ends the session at the gateway as well, with the same token that the requests
  // used.
  EXPECT_EQ(world.log().at("logouts"), nlohmann::json::array({token}));
  EXPECT_EQ(client.status().at("connected"), false);
  // After the sign-out a request fails with 401 instead of connecting again by itself.
  EXPECT_EQ(status_of([&] { client.request("GET", "/api/company/overview", std::nullopt); }), 401);
  // Without a connection nothing is logged out twice.
  client.disconnect();
  EXPECT_EQ(world.log().at("logouts").size(), 1u);
}

TEST(MirvalClient, RefusesChallengesOutsideTheirRules) {
  struct Case {
    const char* name;
    nlohmann::json shape;
    const char* code;
    bool signer_runs;
  };
  // A window of 60 s is the longest accepted and 61 s is refused. A boolean in place of a time is
  // reported as an expired challenge. The last case shows that the setup works when nothing is
  // wrong.
  const std::vector<Case> cases = {
      {"61 s window", {{"window", 61}}, codes::CHALLENGE_EXPIRED, false},
      {"issued in the future", {{"issued_offset", 100}}, codes::CHALLENGE_EXPIRED, false},
      {"one nibble off", {{"flip_nibble", true}}, codes::CHALLENGE_MESSAGE, false},
      {"an extra key", {{"extra_key", true}}, codes::CHALLENGE, false},
      {"true as a time", {{"bool_time", true}}, codes::CHALLENGE_EXPIRED, false},
      {"60 s window", {{"window", 60}}, "none", true},
  };
  MirvalWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> signs{0};
    kavzeledge::MirvalClientOptions options = world.options();
    // The original signer is copied out before options.signer is replaced. Calling options.signer
    // from inside the wrapper would call the wrapper again without end.
    kavzeledge::MirvalSigner child = options.signer;
    options.signer = [&](const std::string& input) {
      ++signs;
      return child(input);
    };
    MirvalClient client(world.config(), options);
    // The gateway has to be told the shape before connect asks for its challenge.
    world.gateway().control("/control/challenge", c.shape);
    EXPECT_EQ(code_of([&] { client.connect(); }), c.code);
    // A bad challenge must be turned down before the signer starts, so that nothing is signed for
    // it; hence the count of 0.
    EXPECT_EQ(signs.load(), c.signer_runs ? 1 : 0);
    EXPECT_EQ(client.status().at("connected"), c.signer_runs);
    client.disconnect();
  }
}

TEST(MirvalClient, AChallengeThatExpiresDuringSigningIsRefused) {
  MirvalWorld world;
  // Added to the real time by the clock below. Being atomic, it may be changed by the signer
  // callback whichever thread runs it.
  std::atomic<double> offset{0};
  kavzeledge::MirvalClientOptions options = world.options();
  kavzeledge::MirvalSigner child = options.signer;
  options.clock = [&] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset;
  };
  options.signer = [&](const std::string& input) {
    kavzeledge::SignerRun run = child(input);
    // The child has already signed by now, so its own time check passed. The refusal can only come
    // from the client looking at the clock again after signing.
    offset = 31;  // the signing took longer than the 30 s challenge lives
    return run;
  };
  MirvalClient client(world.config(), options);
  EXPECT_EQ(code_of([&] { client.connect(); }), codes::CHALLENGE_EXPIRED);
  // The late signature was not exchanged for a session.
  EXPECT_EQ(world.log().at("sessions"), 0);
}

TEST(MirvalClient, AWalletStateRewrittenDuringTheChallengeFailsTheConnect) {
  MirvalWorld world;
  MirvalClient client(world.config(), world.options());
  // Holding the answer stops connect at a known point, after it has asked for the challenge and
  // before it can go on.
  world.gateway().control("/control/challenge", {{"hold", true}});
  // connect blocks while the answer is held, so it runs on its own thread and leaves this one free
  // to change the wallet and release the gateway.
  auto connecting = std::async(std::launch::async, [&] { return code_of([&] { client.connect(); }); });
  // The rewrite below must fall inside the held request. If it came before connect looked at the
  // wallet, the new file would simply be the one it started with.
  ASSERT_EQ(world.gateway().control("/control/held").at("held"), true);
  // Same content, a new file: the identity changed.
  platform::write_atomic(world.wallet() + "/hackathon-state.json", testsupport::wallet_state().dump(2) + "\n");
  world.gateway().control("/control/release", nlohmann::json::object());
  // get waits for connect to end, so the session count below is read after the attempt is over.
  EXPECT_EQ(connecting.get(), codes::WALLET_CHANGED);
  EXPECT_EQ(world.log().at("sessions"), 0);
}

TEST(MirvalClient, ADisconnectDuringAConnectCancelsItAndLogsOutAnIssuedToken) {
  MirvalWorld world;
  // During signing: no session is asked for.
  {
    kavzeledge::MirvalClientOptions options = world.options();
    kavzeledge::MirvalSigner child = options.signer;
    // The signer needs the client, but the client is built from the options that hold the signer.
    // The pointer breaks this circle and is set before connect can call the signer.
    MirvalClient* self = nullptr;
    options.signer = [&](const std::string& input) {
      kavzeledge::SignerRun run = child(input);
      // This runs inside connect, so the client must not hold, while it signs, a non-recursive
      // lock that disconnect also takes. With such a lock this test would hang.
      self->disconnect();
      return run;
    };
    MirvalClient client(world.config(), options);
    self = &client;
    EXPECT_EQ(code_of([&] { client.connect(); }), codes::CONNECT_CANCELLED);
    EXPECT_EQ(world.log().at("sessions"), 0);
    EXPECT_EQ(client.status().at("connected"), false);
  }
  // While the session answer is on its way: the token it brings is logged
  // out.
  MirvalClient client(world.config(), world.options());
  world.gateway().control("/control/session", {{"hold", true}});
  // Returns code and status from a single attempt. The inner catch notes the status and throws
  // again so that code_of still sees the error.
  auto connecting = std::async(std::launch::async, [&] {
    int status = 0;
    std::string code = code_of([&] {
      try {
        client.connect();
      } catch (const MirvalClientError& e) {
        status = e.status();
        throw;
      }
    });
    return std::make_pair(code, status);
  });
  ASSERT_EQ(world.gateway().control("/control/held").at("held"), true);
  // A second connect during the first is refused at once with 409; it neither waits nor replaces
  // the attempt under way.
  EXPECT_EQ(status_of([&] { client.connect(); }), 409);
  // Called before the release, so the cancellation is in place when the session answer arrives.
  client.disconnect();
  world.gateway().control("/control/release", nlohmann::json::object());
  auto [code, status] = connecting.get();
  EXPECT_EQ(code, codes::CONNECT_CANCELLED);
  EXPECT_EQ(status, 401);
  // The one logout belongs to the token of the cancelled attempt. The first block added none,
  // because no session was issued there.
  EXPECT_EQ(world.log().at("logouts").size(), 1u);
  EXPECT_EQ(client.status().at("connected"), false);
}

TEST(MirvalClient, DoubtfulAnswersEndTheSession) {
  MirvalWorld world;
  MirvalClient client(world.config(), world.options());
  // Claims CONNECTED and VERIFIED while its only record is merely MATCHED and has no confirmation
  // hash. The extra braces around the record make "records" an array with one object.
  const nlohmann::json rail_connected_unverified = {{"schema", "mirval-company-rail/v1"},
                                                    {"records",
                                                     {{{"kind", "EVIDENCE"},
                                                       {"status", "MATCHED"},
                                                       {"request_id", "r-1"},
                                                       {"subject_id", "s-1"},
                                                       {"record_hash", testsupport::hex64('a')},
                                                       {"confirmation_hash", nullptr}}}},
                                                    {"company_id", testsupport::MIRVAL_MEMBER},
                                                    {"rail_status", "CONNECTED"},
                                                    {"adapter_state", "VERIFIED"}};
  struct Case {
    const char* name;
    nlohmann::json control;
    const char* path;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"echoed token",
       {{"path", "/api/company/work"}, {"body", {{"items", nlohmann::json::array()}}}, {"echo_token", true}},
       "/api/company/work",
       codes::RESPONSE},
      {"connected without a final record",
       {{"path", "/api/company/rail"}, {"body", {{"rail", rail_connected_unverified}}}},
       "/api/company/rail",
       codes::RAIL_STATUS},
  };
  // Expected total of logouts at the gateway. The pre-increment below demands exactly one more for
  // each case.
  std::size_t logouts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends the session it ran in, so the next one needs a new connection.
    client.connect();
    world.gateway().control("/control/answer", c.control);
    EXPECT_EQ(code_of([&] { client.request("GET", c.path, std::nullopt); }), c.code);
    EXPECT_EQ(client.status().at("connected"), false);
    EXPECT_EQ(world.log().at("logouts").size(), ++logouts);
  }
  // The same rail with its final record is accepted.
  nlohmann::json rail = rail_connected_unverified;
  // Status and confirmation hash change together. The rest of the rail stays as it was, so these
  // two fields make the difference between refusal and acceptance.
  rail["records"][0]["status"] = "VERIFIED_FINAL";
  rail["records"][0]["confirmation_hash"] = testsupport::hex64('c');
  client.connect();
  world.gateway().control("/control/answer", {{"path", "/api/company/rail"}, {"body", {{"rail", rail}}}});
  EXPECT_EQ(client.request("GET", "/api/company/rail", std::nullopt).at("rail"), rail);
  EXPECT_EQ(client.status().at("connected"), true);
}

TEST(MirvalClient, TheRouteRuleRefusesBeforeAnythingIsSent) {
  MirvalWorld world;
  MirvalClient client(world.config(), world.options());
  client.connect();
  // Counted after connect, whose own requests are in the log too. The number must be unchanged
  // once all the refusals are through.
  const std::size_t before = world.log().at("log").size();
  const std::string hex32(32, 'a');
  struct Case {
    const char* method;
    std::string path;
    std::optional<nlohmann::json> body;
    int status;
  };
  // 404 is for a method and path that match no route: an upper-case hex digit, an unknown record
  // kind, an id prefix that does not fit its kind, a query string, dots, percent escapes or
  // revision 0. 400 is for a known route with the wrong body, such as a GET with any body or a
  // receive whose object is not empty.
  const std::vector<Case> cases = {
      {"GET", "/api/company/records/EVIDENCE/evidence-" + std::string(31, 'a') + "A", std::nullopt, 404},
      {"GET", "/api/company/records/SECRET/evidence-" + hex32, std::nullopt, 404},
      {"GET", "/api/company/records/REVIEW/evidence-" + hex32, std::nullopt, 404},
      {"GET", "/api/company/work?x=1", std::nullopt, 404},
      {"GET", "/api/company/work/../session", std::nullopt, 404},
      {"GET", "/api/company/%77ork", std::nullopt, 404},
      {"GET", "/api/company/collaborations/collaboration-" + hex32 + "/revisions/0", std::nullopt, 404},
      {"GET", "/api/company/work", nlohmann::json::object(), 400},
      {"POST", "/api/company/work", nlohmann::json::object(), 404},
      {"POST", "/api/company/notifications/receive", nlohmann::json{{"a", 1}}, 400},
      {"POST", "/api/company/actions", nlohmann::json{{"action", "x"}}, 400},
      {"DELETE", "/api/company/work", std::nullopt, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(status_of([&] { client.request(c.method, c.path, c.body); }), c.status);
  }
  EXPECT_EQ(world.log().at("log").size(), before);
  // A refused route is the caller's mistake and leaves the session alone, whereas a doubtful
  // answer from the gateway ends it.
  EXPECT_EQ(client.status().at("connected"), true);
  // Well-formed reads of each family go through.
  for (const std::string& path : {"/api/company/records/PELVO_PROOF/pelvo-proof-" + hex32,
                                  "/api/company/collaborations/collaboration-" + hex32 + "/revisions/123456789/records",
                                  std::string("/api/company/actions/") + "0a1b2c3d-0a1b-4c2d-8e3f-0a1b2c3d4e5f"}) {
    EXPECT_EQ(client.request("GET", path, std::nullopt), (nlohmann::json{{"items", nlohmann::json::array()}}));
  }
  // The empty object is the accepted body here; the same route with {"a":1} was refused above.
  EXPECT_EQ(client.request("POST", "/api/company/notifications/receive", nlohmann::json::object()),
            (nlohmann::json{{"accepted", true}}));
}

TEST(MirvalSigner, TheFencedChildCanNeitherReachTheNetworkNorTouchFiles) {
  // Without a fence in this build the probe has nothing to show, so the test is skipped and not
  // failed.
  if (!platform::signer_fence_available()) {
    GTEST_SKIP() << "this build cannot fence";
  }
  MirvalWorld world;
  std::string message = "a message";
  // The signing window opened a second ago and closes in 30 s, so the time check does not get in
  // the way of the probe.
  nlohmann::json input = {{"import_roots", {platform::self_executable()}},
                          {"wallet_directory", world.wallet()},
                          {"public_key", world.public_key()},
                          {"message_hex", platform::to_hex(message)},
                          {"issued_at", std::time(nullptr) - 1},
                          {"expires_at", std::time(nullptr) + 30}};
  // child_signer returns a function that starts the given command, here this very program with the
  // probe switch, and passes it the canonical bytes as input.
  kavzeledge::SignerRun run = kavzeledge::child_signer({platform::self_executable(), testsupport::MIRVAL_PROBE_SWITCH})(
      kavzeledge::mirval_canonical_bytes(input));
  ASSERT_TRUE(run.exited_zero);
  // The probe run prints two lines: first the results of the forbidden attempts, then the
  // signature.
  std::size_t eol = run.output.find('\n');
  ASSERT_NE(eol, std::string::npos);
  nlohmann::json probe = nlohmann::json::parse(run.output.substr(0, eol));
  // Each attempt must fail with EPERM exactly. Another error, such as a missing file, would mean
  // that the call failed for a reason other than the fence.
  EXPECT_EQ(probe, (nlohmann::json{{"socket", EPERM}, {"write_open", EPERM}, {"read_open", EPERM}, {"rename", EPERM}}));
  // Looks at the effects from outside the child as well: no new file was written, and the state
  // file still has its name.
  EXPECT_FALSE(platform::file_exists(world.wallet() + "/probe-write.txt"));
  EXPECT_TRUE(platform::file_exists(world.wallet() + "/hackathon-state.json"));
  // It signed after the probe: the second line is a good signature.
  nlohmann::json signed_line = nlohmann::json::parse(run.output.substr(eol + 1));
  EXPECT_TRUE(platform::Ed25519::verify(platform::from_hex(world.public_key()), message,
                                        platform::from_hex(signed_line.at("signature").get<std::string>())));

  // Output other than one signature is refused by the client.
  MirvalClient client(world.config(), world.options(testsupport::MIRVAL_PROBE_SWITCH));
  EXPECT_EQ(code_of([&] { client.connect(); }), codes::NATIVE_SIGNING_REFUSED);
  EXPECT_EQ(world.log().at("sessions"), 0);
}

TEST(MirvalSigner, RefusesAnotherKeyAClosedWindowAndALinkedKey) {
  MirvalWorld world;
  // Starts the normal signer with a chosen key and window, bypassing the client and its own
  // challenge checks. What is refused here is refused by the child itself.
  auto run = [&](const std::string& public_key, std::int64_t issued, std::int64_t expires) {
    nlohmann::json input = {{"import_roots", {platform::self_executable()}},
                            {"wallet_directory", world.wallet()},
                            {"public_key", public_key},
                            {"message_hex", platform::to_hex("m")},
                            {"issued_at", issued},
                            {"expires_at", expires}};
    return kavzeledge::child_signer({platform::self_executable(), kavzeledge::MIRVAL_SIGNER_SWITCH})(
        kavzeledge::mirval_canonical_bytes(input));
  };
  const std::int64_t now = std::time(nullptr);
  // The child gives the same answer for each reason, so its output does not tell which check
  // failed.
  const std::string refused = "{\"error\":\"NATIVE_SIGNING_REFUSED\"}\n";
  // In order: a key other than the wallet's, a window that closed 10 s ago, and a window that
  // opens only in 10 s.
  for (auto [key, issued, expires] :
       {std::tuple{testsupport::hex64('0'), now - 1, now + 30}, std::tuple{world.public_key(), now - 40, now - 10},
        std::tuple{world.public_key(), now + 10, now + 30}}) {
    kavzeledge::SignerRun r = run(key, issued, expires);
    EXPECT_FALSE(r.exited_zero);
    EXPECT_EQ(r.output, refused);
  }
  // The same call succeeds while the key is a plain file, so the refusal further down is due to
  // the link alone.
  EXPECT_TRUE(run(world.public_key(), now - 1, now + 30).exited_zero);
  const std::string key = world.wallet() + "/hackathon-device.key";
  // The key keeps its content and only moves behind a symbolic link of the old name.
  std::filesystem::rename(key, world.wallet() + "/real.key");
  std::filesystem::create_symlink(world.wallet() + "/real.key", key);
  kavzeledge::SignerRun linked = run(world.public_key(), now - 1, now + 30);
  EXPECT_FALSE(linked.exited_zero);
  EXPECT_EQ(linked.output, refused);
}

TEST(MirvalClient, AWalletThatDoesNotMatchItsBindingIsRefused) {
  MirvalWorld world;
  MirvalClient client(world.config(), world.options());
  struct Case {
    const char* name;
    nlohmann::json state;
    nlohmann::json binding;
    const char* code;
  };
  nlohmann::json other_member = testsupport::wallet_binding(world.public_key());
  other_member["device_doc"]["member_id"] = "urn:zeledge:member:other";
  nlohmann::json extra = testsupport::wallet_binding(world.public_key());
  extra["note"] = "x";
  // "supersedes" is an additional key that a binding may have, even as null, while the unknown key
  // "note" is refused.
  nlohmann::json supersedes = testsupport::wallet_binding(world.public_key());
  supersedes["supersedes"] = nullptr;
  nlohmann::json state_extra = testsupport::wallet_state();
  state_extra["activated"] = true;
  const std::vector<Case> cases = {
      {"document of another member", testsupport::wallet_state(), other_member, codes::WALLET_BINDING},
      {"binding with a foreign member", testsupport::wallet_state(), extra, codes::WALLET_BINDING},
      {"state with a fourth key", state_extra, testsupport::wallet_binding(world.public_key()), codes::WALLET_BINDING},
      {"another wallet key", testsupport::wallet_state(), testsupport::wallet_binding(testsupport::hex64('1')),
       codes::WALLET_BINDING},
      {"superseding binding", testsupport::wallet_state(), supersedes, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten before connect starts, not while it runs, so the binding is what
    // gets judged and not a change of the wallet.
    platform::write_atomic(world.wallet() + "/hackathon-state.json", c.state.dump(2));
    platform::write_atomic(world.wallet() + "/chamber-device-bind.json", c.binding.dump(2));
    EXPECT_EQ(code_of([&] { client.connect(); }), c.code);
    // Closes the session of the case that succeeds, so the client starts each case unconnected.
    client.disconnect();
  }
  // A missing binding has a code of its own, apart from one that is there but does not match.
  std::filesystem::remove(world.wallet() + "/chamber-device-bind.json");
  EXPECT_EQ(code_of([&] { client.connect(); }), codes::EXISTING_WALLET_REQUIRED);
}

TEST(MirvalBytes, CanonicalBytesAreSortedCompactAndAscii) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":"é","a":[1,{"d":null,"c":true}]})");
  EXPECT_EQ(kavzeledge::mirval_canonical_bytes(zeledge::Json(v)), R"({"a":[1,{"c":true,"d":null}],"b":"\u00e9"})");
  // In order: a top level that is not an object, a repeated key, NaN, a number too large for a
  // double, and a byte that is not valid UTF-8.
  for (const char* text : {"[1]", "{\"a\":1,\"a\":2}", "{\"a\":NaN}", "{\"a\":1e999}", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(code_of([&] { kavzeledge::strict_json(text); }), codes::INVALID);
  }
  // The second argument limits the size: "{}" is valid but has 2 bytes, one over the limit of 1.
  EXPECT_EQ(code_of([] { kavzeledge::strict_json("{}", 1); }), codes::INVALID);
}

}  // namespace

// The tests start this program again with the signer or the probe switch, so the arguments go to
// mirval_test_main first; a main that only ran the tests would leave them without a signer child.
int main(int argc, char** argv) {
  return testsupport::mirval_test_main(argc, argv);
}
