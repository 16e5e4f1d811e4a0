#include "kavzeledge/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace {

using testsupport::TempDir;
using zeledge::Json;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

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
  value["setup_complete"] = false;
  kavzeledge::atomic_json(path, value);
  EXPECT_EQ(zeledge::parse_json(slurp(path))["setup_complete"], false);
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "desktop-preferences.json") << "left behind: " << entry.path();
  }
  // A folder that is not there is a file error, raised to the caller.
  EXPECT_THROW(kavzeledge::atomic_json(tmp.file("missing/x.json"), value), std::system_error);
}

TEST(SetupFiles, UnreadablePreferencesCountAsEmpty) {
  TempDir tmp;
  const std::string path = tmp.file("desktop-preferences.json");
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object());
  for (const char* text : {"", "{", "[true]", "\"setup_complete\"", "{\"a\": \"\xff\"}"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object()) << text;
  }
  fs::remove(path);
  fs::create_directory(path);  // not even a file
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path()), Json::object());
  fs::remove(path);
  std::ofstream(path) << "{\"setup_complete\": true, \"automatic_updates\": false}";
  EXPECT_EQ(kavzeledge::read_preferences(tmp.path())["setup_complete"], true);
}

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
  EXPECT_FALSE(contains(page, "<script>"));
  EXPECT_FALSE(contains(page, "<b>"));
  EXPECT_TRUE(contains(page, "name=\"automatic_updates\" checked"));
  // The key field is never pre-filled and tells the browser not to autofill.
  EXPECT_TRUE(contains(page, "<input type=\"password\" name=\"api_key\" value=\"\" autocomplete=\"new-password\">"));
  for (const char* action : {"/setup/model", "/setup/test", "/setup/services", "/setup/preferences", "/setup/check",
                             "/setup/install", "/setup/try", "/setup/finish"}) {
    EXPECT_TRUE(contains(page, std::string("action=\"") + action + "\"")) << action;
  }
  for (const auto& field : kavzeledge::service_fields()) {
    EXPECT_TRUE(contains(page, std::string("name=\"") + field.key + "\"")) << field.key;
    EXPECT_TRUE(contains(page, field.label)) << field.label;
  }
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
  EXPECT_TRUE(contains(page, "<meta http-equiv=\"refresh\" content=\"2;url=/setup\">"));
  EXPECT_FALSE(contains(page, "name=\"automatic_updates\" checked"));
  // config.json unreadable: the fields are simply empty.
  const std::string bare = kavzeledge::render_setup_page("", Json(), Json(), false, "x");
  EXPECT_TRUE(contains(bare, "name=\"member_id\" value=\"\""));
  EXPECT_FALSE(contains(bare, "role=\"status\""));
}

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
  EXPECT_TRUE(contains(kavzeledge::render_trial_page(Json{{"answered", false}}), "<h1>Learning guide</h1>"));
}

}  // namespace
