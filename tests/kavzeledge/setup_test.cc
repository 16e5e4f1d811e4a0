/*
 * Checks the setup pages of the Studio from the bottom up: the address rule, the JSON file
 * helpers, the rendering of HTML, and then the object that ties them together over a real runtime.
 * A form goes into post, which stores it in the data directory and either returns a message or
 * throws, and page shows the stored values again. Saving connections also replaces the live
 * runtime, so the refusal tests compare the file's bytes and the runtime pointer before and after.
 * Messages from the parent process come in through receive, and requests to it go out through the
 * emit function.
 */
#include "kavzeledge/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/runtime.h"
#include "kavzeledge/sidecar.h"
#include "kavzeledge/studio_core.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace {

using testsupport::TempDir;
using zeledge::Json;
namespace fs = std::filesystem;

// Reads bytes without newline translation, so that files can be compared exactly. A file that
// cannot be opened gives an empty string and no error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Masks off the file type and keeps the permission bits, including the set-id and sticky bits, so
// a comparison with 0600 catches those too. The struct starts zeroed: when stat fails, the check
// reports it and the result is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A plain substring search. The HTML checks below therefore depend on the exact order and spacing
// of attributes in the rendered page.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SetupAddresses, HttpsEverywhereAndPlainHttpOnlyOnThisComputer) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://vudarir.example/read", true},
      {"https://vudarir.example:8443", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://localhost:9000", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:7000/x", true},
      {"http://example.com/", false},
      {"http://10.0.0.7:8080", false},
      {"http://127.0.0.2:8080", false},  // only the three names of this computer
      {"ftp://127.0.0.1/", false},
      {"https://user:pw@vudarir.example/", false},
      {"https://user@vudarir.example/", false},
      {"https://vudarir.example/?key=1", false},
      {"https://vudarir.example/#top", false},
      {"https:///path", false},
      {"vudarir.example", false},
      {"https://bad host/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavzeledge::service_address_allowed(c.address), c.allowed) << c.address;
  }
}

TEST(SetupFiles, AtomicJsonWritesAWholeIndentedDocumentWithMode0600) {
  TempDir tmp;
  const std::string path = tmp.file("desktop-preferences.json");
  Json value = Json::object();
  value["setup_complete"] = true;
  value["name"] = "\xc3\xa9t\xc3\xa9";
  kavzeledge::atomic_json(path, value);
  EXPECT_EQ(slurp(path), "{\n  \"setup_complete\": true,\n  \"name\": \"\\u00e9t\\u00e9\"\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // The second write goes over an existing file, the usual case when a setting changes, and must
  // replace its content completely.
  value["setup_complete"] = false;
  kavzeledge::atomic_json(path, value);
  EXPECT_EQ(zeledge::parse_json(slurp(path))["setup_complete"], false);
  // Writing whole files needs a temporary file beside the target. After two writes, nothing but
  // the target may be left in the folder.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "desktop-preferences.json") << "left behind: " << entry.path();
  }
  // A folder that is not there is a file error, raised to the caller.
  EXPECT_THROW(kavzeledge::atomic_json(tmp.file("missing/x.json"), value), std::system_error);
}

// Preferences can be rebuilt by clicking again, so a damaged file must not keep the setup page
// from opening. Anything that is not a readable JSON object counts as no preferences.
TEST(SetupFiles, UnreadablePreferencesCountAsEmpty) {
  TempDir tmp;
  const std::string path = tmp.file("desktop-preferences.json");
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object());
  // In turn: an empty file, a cut-off one, valid JSON of the wrong type twice, and a text with a
  // byte that is not valid UTF-8.
  for (const char* text : {"", "{", "[true]", "\"setup_complete\"", "{\"a\": \"\xff\"}"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object()) << text;
  }
  fs::remove(path);
  fs::create_directory(path);  // not even a file
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object());
  fs::remove(path);
  // The counterpart to the cases above: a sound file in the same place is really read, so the
  // empty results came from the damage.
  std::ofstream(path) << "{\"setup_complete\": true, \"automatic_updates\": false}";
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path())["setup_complete"], true);
}

// Each value passed in holds characters with a meaning in HTML, and each must come out escaped
// both in running text and inside a quoted attribute, where an unescaped quote would end the value
// early.
TEST(SetupPage, ShowsTheFourStepsWithEveryValueEscaped) {
  Json info = {{"configured", true}, {"base_url", "http://127.0.0.1:11434/v1?<x>"}, {"model_id", "m<\"1\">"}};
  Json config = {{"member_id", "acme & \"co\""}, {"chamber_read_url", "https://v.example/<script>"}};
  const std::string page = kavzeledge::render_setup_page("Saved <b>", info, config, true, "Status \"&\"");
  EXPECT_TRUE(contains(page, "<title>Set up KAV Studio</title>"));
  EXPECT_TRUE(contains(page, "Your Studio, ready in a few steps"));
  EXPECT_TRUE(contains(page, "Saved &lt;b&gt;"));
  EXPECT_TRUE(contains(page, "Model saved: <strong>m&lt;&quot;1&quot;&gt;</strong>"));
  EXPECT_TRUE(contains(page, "value=\"http://127.0.0.1:11434/v1?&lt;x&gt;\""));
  EXPECT_TRUE(contains(page, "value=\"acme &amp; &quot;co&quot;\""));
  EXPECT_TRUE(contains(page, "value=\"https://v.example/&lt;script&gt;\""));
  EXPECT_TRUE(contains(page, "Status &quot;&amp;&quot;"));
  // These two checks cover the whole page, so they also rely on the template having no plain
  // script or b tag of its own. Adding one would break them even with correct escaping.
  EXPECT_FALSE(contains(page, "<script>"));
  EXPECT_FALSE(contains(page, "<b>"));
  EXPECT_TRUE(contains(page, "name=\"automatic_updates\" checked"));
  // The key field is never pre-filled and tells the browser not to autofill.
  EXPECT_TRUE(contains(page, "<input type=\"password\" name=\"api_key\" value=\"\" autocomplete=\"new-password\">"));
  // The buttons post to these paths, so a form that drops out of the template would leave its
  // action unreachable from the page.
  for (const char* action : {"/setup/model", "/setup/test", "/setup/services", "/setup/preferences", "/setup/check",
                             "/setup/install", "/setup/try", "/setup/finish"}) {
    EXPECT_TRUE(contains(page, std::string("action=\"") + action + "\"")) << action;
  }
  // Walks the same table that defines the service fields, so a field added there is checked
  // without editing this test.
  for (const auto& field : kavzeledge::service_fields()) {
    EXPECT_TRUE(contains(page, std::string("name=\"") + field.key + "\"")) << field.key;
    EXPECT_TRUE(contains(page, field.label)) << field.label;
  }
  // An ordinary message must not make the page reload, since that would discard what the owner is
  // typing.
  EXPECT_FALSE(contains(page, "http-equiv=\"refresh\""));
}

TEST(SetupPage, AnUnenrolledMemberShowsAnEmptyFieldAndACheckRequestRefreshes) {
  Json info = {{"configured", false}, {"mode", "deterministic (no model \xe2\x80\x94 supported)"}};
  Json config = {{"member_id", "local-unenrolled"}};
  const std::string page = kavzeledge::render_setup_page("Update check requested. Return to Setup to see the result.",
                                                         info, config, false, "Updates have not been checked.");
  EXPECT_TRUE(contains(page, "name=\"member_id\" value=\"\" placeholder=\"Optional until you join a Vudarir\""));
  EXPECT_FALSE(contains(page, "local-unenrolled"));
  EXPECT_TRUE(contains(page, "You do not need a model or API key"));
  EXPECT_FALSE(contains(page, "Model saved:"));
  // The result of an update check arrives later from the parent process, so after this one message
  // the page reloads itself in two seconds. The target is the bare /setup address, which drops the
  // message and so ends the reloading.
  EXPECT_TRUE(contains(page, "<meta http-equiv=\"refresh\" content=\"2;url=/setup\">"));
  EXPECT_FALSE(contains(page, "name=\"automatic_updates\" checked"));
  // config.json unreadable: the fields are simply empty.
  const std::string bare = kavzeledge::render_setup_page("", Json(), Json(), false, "x");
  EXPECT_TRUE(contains(bare, "name=\"member_id\" value=\"\""));
  EXPECT_FALSE(contains(bare, "role=\"status\""));
}

// The title and steps come from an agent's answer and are escaped like any other value. The page
// also tells the owner that nothing was traded and offers the finish action.
TEST(SetupPage, TheTrialPageListsTheGuidesSteps) {
  Json answer = {{"answered", true}, {"title", "Your <first> handshake"}, {"steps", {"Open & go", "Confirm"}}};
  const std::string page = kavzeledge::render_trial_page(answer);
  EXPECT_TRUE(contains(page, "<title>Your first task \xe2\x80\x94 KAV Studio</title>"));
  EXPECT_TRUE(contains(page, "font:18px"));
  EXPECT_TRUE(contains(page, "<a href=\"/setup\">Back to setup</a>"));
  EXPECT_TRUE(contains(page, "<h1>Your &lt;first&gt; handshake</h1>"));
  EXPECT_TRUE(contains(page, "<ol>\n<li>Open &amp; go</li>\n<li>Confirm</li>\n</ol>"));
  EXPECT_TRUE(contains(page, "No trade was placed."));
  EXPECT_TRUE(contains(page, "action=\"/setup/finish\""));
  EXPECT_TRUE(contains(page, "Open my Studio"));
  // An answer without a title or steps still gives a page, with a fixed heading in place of the
  // missing title.
  EXPECT_TRUE(contains(kavzeledge::render_trial_page(Json{{"answered", false}}), "<h1>Learning guide</h1>"));
}

// ---- the setup object over a real runtime ---------------------------------

using kavzeledge::DesktopSetup;
using kavzeledge::SetupError;
using kavzeledge::SetupForm;
namespace msg = kavzeledge::setup_messages;

// A data directory with a first configuration, plus changes.
std::string write_config(const TempDir& tmp, const std::function<void(Json&)>& change = {}) {
  // Starts from the same text the program writes on first run, so the file is complete and
  // loadable, and a test states just the keys it changes.
  Json config = zeledge::parse_json(kavzeledge::first_config_text(tmp.path()));
  if (change) {
    change(config);
  }
  const std::string path = tmp.file("config.json");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config.dump(2) << "\n";
  return path;
}

// Loads the file from disk instead of building a Config by hand, so the runtime matches what the
// setup object will later read and rewrite.
std::shared_ptr<const kavzeledge::Runtime> runtime_for(const std::string& path) {
  return std::make_shared<const kavzeledge::Runtime>(kavzeledge::load_config(path));
}

// Gives each test its own directory, config file, runtime and setup object. The emit function
// captures this, so a Fixture has to stay where it was built: a copy would still send its events
// to the original.
struct Fixture {
  explicit Fixture(const std::function<void(Json&)>& change = {})
      : path(write_config(tmp, change)),
        setup(path, runtime_for(path), [this](const Json& event) { events.push_back(event); }) {}
  // The text of the refusal, or "" when the action went through.
  std::string refusal(const std::string& route, const SetupForm& form = {}) {
    // A SetupError yields its bare text, which is what the owner would read. Other zeledge errors
    // get their kind in front, as in "ConfigError: CONFIG_MULTIPLE_BALANCE_SOURCES". File errors
    // are not caught here, so tests for them use EXPECT_THROW on post directly.
    try {
      setup.post(route, form);
    } catch (const SetupError& e) {
      return e.what();
    } catch (const zeledge::Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }
  // The order of these members matters, since they are initialised from top to bottom: path needs
  // tmp, and setup needs path and events. They are destroyed in reverse, so the setup object goes
  // before the events it writes to and the directory it uses.
  TempDir tmp;
  std::string path;
  std::vector<Json> events;
  DesktopSetup setup;
};

TEST(DesktopSetup, ParentMessagesSetTheStatusWhenGivenAndConfiguredOnlyWhenTrue) {
  Fixture f;
  EXPECT_EQ(f.setup.update_status(), "Updates have not been checked.");
  EXPECT_FALSE(f.setup.update_configured());
  struct Step {
    Json message;
    std::string status;
    bool configured;
  };
  // The steps build on one another, as all go to the same object. A message without a status keeps
  // the last one, while the configured flag is set anew by each message and holds just for a
  // literal true: the text "true", the number 1 and an absent key all turn it off.
  const std::vector<Step> steps = {
      {{{"status", "Update ready"}, {"configured", true}}, "Update ready", true},
      {{{"configured", true}}, "Update ready", true},
      {Json::object(), "Update ready", false},
      {{{"status", "Checked"}, {"configured", "true"}}, "Checked", false},
      {{{"configured", 1}}, "Checked", false},
      {{{"status", "Again"}, {"configured", true}}, "Again", true},
      {{{"status", "No"}, {"configured", false}}, "No", false},
  };
  for (const auto& step : steps) {
    f.setup.receive(step.message);
    EXPECT_EQ(f.setup.update_status(), step.status) << step.message.dump();
    EXPECT_EQ(f.setup.update_configured(), step.configured) << step.message.dump();
  }
}

TEST(DesktopSetup, EachPreferenceIsWrittenByItsOwnActionOnly) {
  Fixture f;
  const std::string prefs = f.tmp.file("desktop-preferences.json");
  // Asking to install before updates are configured is not an error: the action returns an
  // explanation and writes nothing.
  EXPECT_EQ(f.setup.post("/setup/install", {}), msg::UPDATES_NOT_CONFIGURED);
  EXPECT_FALSE(fs::exists(prefs)) << "nothing is written before signed updates are configured";

  // The checkbox value "on" is what counts as ticked. The later "yes" is stored as false, as an
  // unticked box, which sends no value, would be.
  EXPECT_EQ(f.setup.post("/setup/preferences", {{"automatic_updates", "on"}}), msg::SAVED);
  EXPECT_EQ(zeledge::parse_json(slurp(prefs)), (Json{{"automatic_updates", true}}));
  EXPECT_TRUE(contains(f.setup.page(""), "name=\"automatic_updates\" checked"));
  EXPECT_EQ(f.setup.post("/setup/finish", {}), msg::SAVED);
  // This message from the parent lifts the block on installing, so the same action that was turned
  // down above now saves.
  f.setup.receive({{"configured", true}});
  EXPECT_EQ(f.setup.post("/setup/install", {}), msg::SAVED);
  EXPECT_EQ(f.setup.post("/setup/preferences", {{"automatic_updates", "yes"}}), msg::SAVED);
  // Three actions have written to one file and none has lost another's key: each reads the stored
  // preferences, changes its own entry and writes the whole document back.
  EXPECT_EQ(zeledge::parse_json(slurp(prefs)),
            (Json{{"automatic_updates", false}, {"setup_complete", true}, {"install_next_start", true}}));
  EXPECT_EQ(mode_of(prefs), 0600u);
  EXPECT_EQ(f.setup.preferences()["setup_complete"], true);

  // An unreadable file counts as empty and is replaced whole by the next
  // action.
  std::ofstream(prefs, std::ios::trunc) << "{torn";
  // The earlier keys could not be read from the torn file, so they are gone, and the result holds
  // just the key this action sets.
  EXPECT_EQ(f.setup.post("/setup/finish", {}), msg::SAVED);
  EXPECT_EQ(zeledge::parse_json(slurp(prefs)), (Json{{"setup_complete", true}}));
  // Saving preferences is purely local. None of these actions may send a request to the parent
  // process.
  EXPECT_TRUE(f.events.empty());
}

// The setup object does not check for updates itself. It emits one event and answers at once, and
// the result comes back later through receive.
TEST(DesktopSetup, TheCheckAsksTheParentOnceAndUnknownActionsAreRefused) {
  Fixture f;
  EXPECT_EQ(f.setup.post("/setup/check", {}), msg::CHECK_REQUESTED);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], (Json{{"action", "check_update"}}));
  EXPECT_TRUE(contains(f.setup.page(msg::CHECK_REQUESTED), "http-equiv=\"refresh\""));
  // Routes are matched exactly, so a trailing slash makes an unknown action. /setup/try is on the
  // page but is not one of the actions post handles.
  for (const char* route : {"/setup/nothing", "/setup/try", "/setup", "/setup/check/"}) {
    EXPECT_EQ(f.refusal(route), msg::UNKNOWN_ACTION) << route;
  }
  // The refused routes must not have reached the parent.
  EXPECT_EQ(f.events.size(), 1u);
  // Without an emit function the check still answers.
  DesktopSetup quiet(f.path, runtime_for(f.path));
  EXPECT_EQ(quiet.post("/setup/check", {}), msg::CHECK_REQUESTED);
}

TEST(DesktopSetup, TheModelActionsGoThroughTheCurrentStudioCore) {
  Fixture f;
  // Both refusals happen before anything is stored: first an empty address, then plain http to
  // another host. The missing profile file below confirms it.
  EXPECT_EQ(f.refusal("/setup/model", {{"base_url", ""}, {"model_id", "m"}}), "BASE_URL_MODEL_AND_KEY_REQUIRED");
  EXPECT_EQ(f.refusal("/setup/model", {{"base_url", "http://model.example/v1"}, {"model_id", "m"}}),
            "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL");
  EXPECT_FALSE(fs::exists(f.tmp.file("model-profile.json")));
  // Testing without a saved model gives the same message as a model that does not answer, not an
  // exception.
  EXPECT_EQ(f.setup.post("/setup/test", {}), msg::MODEL_SILENT);

  // A loopback address may use plain http and is accepted without an api_key in the form. The
  // angle brackets in the model name check that the saved value is escaped when the page shows it.
  EXPECT_EQ(f.setup.post("/setup/model", {{"base_url", "http://127.0.0.1:9/v1"}, {"model_id", "tiny <m>"}}),
            msg::MODEL_SAVED);
  const std::string page = f.setup.page("");
  EXPECT_TRUE(contains(page, "Model saved: <strong>tiny &lt;m&gt;</strong>"));
  EXPECT_TRUE(contains(page, "value=\"http://127.0.0.1:9/v1\""));
  // Nothing listens on port 9: the probe reports the silence.
  EXPECT_EQ(f.setup.post("/setup/test", {}), msg::MODEL_SILENT);
}

TEST(DesktopSetup, ARefusedServiceSwitchChangesNothing) {
  // The config already names an accounting address, which is not a field of this form. It is
  // carried over, so adding a wallet address to the form makes two balance sources and triggers
  // the refusal further down.
  Fixture f([](Json& c) {
    c["member_id"] = "urn:zeledge:member:acme";
    c["accounting_url"] = "https://accounting.example/v1";
  });
  const std::string before = slurp(f.path);
  const auto runtime = f.setup.runtime();
  struct Case {
    std::string name;
    SetupForm form;
    std::string refusal;
  };
  // The cases stop at different stages: the address rule first, then the length of the member id,
  // then the building of a runtime from the candidate, and finally text that cannot be written as
  // JSON. The spaces around the book address must not hide its query.
  const std::vector<Case> cases = {
      {"plain http elsewhere", {{"chamber_read_url", "http://vudarir.example"}}, msg::ADDRESS_RULE},
      {"credentials", {{"haldek_url", "https://me:pw@haldek.example"}}, msg::ADDRESS_RULE},
      {"a query", {{"book_url", " https://book.example/?k=1 "}}, msg::ADDRESS_RULE},
      {"a fragment", {{"foundry_mcp_url", "https://reduzaz.example/#x"}}, msg::ADDRESS_RULE},
      {"no host", {{"register_kav_mcp_url", "https://"}}, msg::ADDRESS_RULE},
      {"201 characters", {{"member_id", std::string(201, 'm')}}, msg::MEMBER_ID_TOO_LONG},
      {"the address is checked before the member",
       {{"member_id", std::string(300, 'm')}, {"vortan_url", "http://wallet.example"}},
       msg::ADDRESS_RULE},
      {"two balance sources",
       {{"vortan_url", "https://wallet.example"}},
       "ConfigError: CONFIG_MULTIPLE_BALANCE_SOURCES"},
      {"a member id that is not text", {{"member_id", "\xff\xfe"}}, "UnicodeEncodeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = f.refusal("/setup/services", c.form);
    // Compared as a prefix, so the last case pins just the kind of error and leaves the rest of
    // its text open.
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
    EXPECT_EQ(slurp(f.path), before);
    // The new settings are tried out in a candidate file before they replace config.json. A
    // refusal must remove it again, as well as leave the settings and the runtime alone.
    EXPECT_FALSE(fs::exists(f.tmp.file("config.candidate.json")));
    EXPECT_EQ(f.setup.runtime(), runtime);
  }
  // 200 characters (counted as characters, not bytes) are accepted.
  std::string long_member;
  // Two bytes per letter make 400 bytes but 200 characters, so a limit measured in bytes would
  // wrongly refuse this id.
  for (int i = 0; i < 200; ++i) {
    long_member += "\xc3\xa9";
  }
  EXPECT_EQ(f.setup.post("/setup/services", {{"member_id", long_member}}), msg::CONNECTIONS_SAVED);
  EXPECT_EQ(zeledge::parse_json(slurp(f.path))["member_id"], long_member);
}

// Makes the flush to disk fail in the data directory, as a full or broken disk might. The error
// has to reach the caller of post, because an owner told "saved" would otherwise rely on settings
// that were never stored.
TEST(DesktopSetup, AFileErrorWhileWritingTheCandidateLeavesTheSettings) {
  Fixture f;
  const std::string before = slurp(f.path);
  const auto runtime = f.setup.runtime();
  platform::FaultScope faults(f.tmp.path());
  faults.inject({platform::FaultOp::sync, 1, true});
  EXPECT_THROW(f.setup.post("/setup/services", {{"member_id", "urn:zeledge:member:acme"}}), std::system_error);
  // The fault is still active here, so the second writer, the one for preferences, is covered as
  // well.
  EXPECT_THROW(f.setup.post("/setup/finish", {}), std::system_error);
  faults.clear();
  EXPECT_EQ(slurp(f.path), before);
  EXPECT_EQ(f.setup.runtime(), runtime);
  // Just the original config may remain: no temporary file, no candidate and no half-made
  // preferences file.
  for (const auto& entry : fs::directory_iterator(f.tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
  }
}

TEST(DesktopSetup, ASavedSwitchReplacesTheRuntimeAndCarriesTheOtherKeysOver) {
  // These keys cover three fates: chamber_read_url is replaced by the form, book_url is cleared
  // because the form omits it, and the others are not form fields and must survive.
  Fixture f([](Json& c) {
    c["chamber_read_url"] = "https://vudarir.example";
    c["book_url"] = "https://book.example";
    c["accounting_url"] = "https://accounting.example";
    c["poll_seconds"] = 120;
    c["promo_feed_url"] = "https://promo.example";
  });
  const auto old_runtime = f.setup.runtime();
  // The spaces around two of the values must be trimmed before they are checked and stored. All
  // three addresses use plain http, which is allowed because each names this computer.
  SetupForm form = {{"member_id", "  urn:zeledge:member:acme  "},
                    {"chamber_read_url", " http://127.0.0.1:8080/read "},
                    {"haldek_url", "http://[::1]:7000"},
                    {"register_kav_mcp_url", "http://localhost:9/mcp"}};
  EXPECT_EQ(f.setup.post("/setup/services", form), msg::CONNECTIONS_SAVED);
  // The change takes effect without a restart: the setup object now hands out another runtime,
  // built from the new values, with a register client that the old settings did not ask for.
  EXPECT_NE(f.setup.runtime(), old_runtime);
  EXPECT_EQ(f.setup.runtime()->config().member_id, "urn:zeledge:member:acme");
  EXPECT_EQ(f.setup.runtime()->config().poll_seconds, 120);
  EXPECT_TRUE(f.setup.runtime()->register_client() != nullptr);
  const Json saved = zeledge::parse_json(slurp(f.path));
  EXPECT_EQ(saved["member_id"], "urn:zeledge:member:acme");
  EXPECT_EQ(saved["chamber_read_url"], "http://127.0.0.1:8080/read");
  EXPECT_EQ(saved["haldek_url"], "http://[::1]:7000");
  EXPECT_EQ(saved["book_url"], "");  // an empty field clears the address
  // A save starts from the stored document and not from an empty one, so keys the form knows
  // nothing about keep their values.
  EXPECT_EQ(saved["accounting_url"], "https://accounting.example");
  EXPECT_EQ(saved["promo_feed_url"], "https://promo.example");
  EXPECT_EQ(saved["poll_seconds"], 120);
  EXPECT_EQ(saved["zoderid_web_url"], "");
  EXPECT_EQ(saved["schema_v"], "kavzeledge-config.v1");
  EXPECT_EQ(mode_of(f.path), 0600u);
  EXPECT_FALSE(fs::exists(f.tmp.file("config.candidate.json")));
  EXPECT_TRUE(contains(f.setup.page(""), "value=\"urn:zeledge:member:acme\""));

  // Every field empty: the six addresses are cleared, the unenrolled member
  // stored, and the page shows the member field empty.
  EXPECT_EQ(f.setup.post("/setup/services", {}), msg::CONNECTIONS_SAVED);
  const Json cleared = zeledge::parse_json(slurp(f.path));
  for (const auto& field : kavzeledge::service_fields()) {
    // The default of "" lets an absent key pass as cleared, since a field that was never in the
    // file is not added just to be empty.
    EXPECT_EQ(cleared.value(field.key, std::string()), "") << field.key;
  }
  EXPECT_EQ(cleared["member_id"], "local-unenrolled");
  EXPECT_EQ(cleared["accounting_url"], "https://accounting.example");
  EXPECT_TRUE(contains(f.setup.page(""), "name=\"member_id\" value=\"\""));

  // The first configuration has no book_url: an empty field leaves it absent.
  Fixture fresh;
  EXPECT_EQ(fresh.setup.post("/setup/services", {}), msg::CONNECTIONS_SAVED);
  EXPECT_FALSE(zeledge::parse_json(slurp(fresh.path)).contains("book_url"));
}

TEST(DesktopSetup, PageAndRuntimeNeverWaitBehindTheSetupLock) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    // Takes the lock that post and the steward pass share, then waits on a second mutex. Waiting
    // releases m but not the setup lock, so it stays held for as long as the main thread needs.
    std::lock_guard<std::recursive_mutex> setup(f.setup.lock());
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait the reads below might run before the other thread has the lock, and the
    // test would prove nothing.
    cv.wait(lock, [&] { return held; });
  }
  // While another thread holds the lock (a steward pass), the page, the
  // runtime and the status are still read.
  EXPECT_TRUE(contains(f.setup.page(""), "Set up KAV Studio"));
  EXPECT_TRUE(f.setup.runtime() != nullptr);
  EXPECT_EQ(f.setup.update_status(), "Updates have not been checked.");
  {
    // The flag is changed under m, so the holder cannot miss it between checking its condition and
    // going to sleep. The join that follows must come before the Fixture is destroyed, as the
    // thread is using its lock.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
}

}  // namespace
